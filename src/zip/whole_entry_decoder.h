// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/result.h"
#include "zip/zip_archive.h"

struct libdeflate_decompressor;

namespace tolmo::zip {

// Decodes whole entries into memory. Deflate goes through libdeflate, which
// decodes a whole buffer two to three times faster than zlib's stream.
// Whatever else (other methods, and any entry libdeflate refuses or whose
// checksum does not match) is decoded through the archive's streaming
// reader, so every failure carries the text that open_entry()'s reader
// would give, and every entry is checked against its CRC-32 and size.
//
// The entry's declared sizes are allocated as they stand: the caller
// decides, by memory_needed(), which entries are small enough to hold. An
// allocation that fails fails the entry with "Cannot allocate memory (os
// error 12)".
// Buffers are kept between entries and grow to the largest one decoded;
// release() gives them back. One thread at a time.
class WholeEntryDecoder {
 public:
  WholeEntryDecoder();
  ~WholeEntryDecoder();
  WholeEntryDecoder(const WholeEntryDecoder&) = delete;
  WholeEntryDecoder& operator=(const WholeEntryDecoder&) = delete;

  // Bytes this decoder allocates to decode `entry` whole; 2^64 - 1 when
  // that many or more.
  static std::uint64_t memory_needed(const ZipEntry& entry);

  // The checked content of entry `index`, valid until the next call.
  Result<std::span<const std::uint8_t>> decode(const ZipArchive& archive, std::size_t index);
  // The same for an entry described elsewhere (a local header), read from
  // `source`.
  Result<std::span<const std::uint8_t>> decode(const std::shared_ptr<const ByteSource>& source,
                                               const ZipEntry& entry);

  // Frees the buffers when they hold more than `keep` bytes.
  void release(std::size_t keep);

 private:
  using RawReader = std::function<Result<void>(std::span<std::uint8_t>)>;
  using ReaderOpener = std::function<Result<EntryReader>()>;
  Result<std::span<const std::uint8_t>> decode_with(const ZipEntry& entry,
                                                    const RawReader& read_raw,
                                                    const ReaderOpener& open);
  Result<void> read_streaming(const ZipEntry& entry, const ReaderOpener& open);

  // Bytes reused from entry to entry, never zero-filled: every byte handed
  // out was written by a read or a decoder first.
  class Buffer {
   public:
    // Fails with the system error text of ENOMEM when `size` bytes cannot
    // be had.
    Result<std::span<std::uint8_t>> size_to(std::uint64_t size);
    std::size_t capacity() const { return m_capacity; }
    void free() {
      m_bytes.reset();
      m_capacity = 0;
    }

   private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_capacity = 0;
  };

  libdeflate_decompressor* m_deflate;
  Buffer m_input;
  Buffer m_output;
  std::span<std::uint8_t> m_content;
};

}  // namespace tolmo::zip
