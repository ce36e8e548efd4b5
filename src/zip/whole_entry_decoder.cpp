// SPDX-License-Identifier: MIT
#include "zip/whole_entry_decoder.h"

#include <libdeflate.h>

#include <cerrno>
#include <limits>
#include <new>

#include "base/system_error.h"
#include "zip/crc32.h"

namespace tolmo::zip {

Result<std::span<std::uint8_t>> WholeEntryDecoder::Buffer::size_to(std::uint64_t size) {
  // A declared size is the archive's word: one no allocation can serve is a
  // failure of this entry, never an exception. Sizes beyond 1 TiB are not
  // even tried (sanitizers abort on such requests rather than fail them).
  constexpr std::uint64_t kLargestAllocation = std::uint64_t{1} << 40;
  if (size > kLargestAllocation || size > std::numeric_limits<std::size_t>::max()) {
    return Err(system_error_text(ENOMEM));
  }
  auto bytes = static_cast<std::size_t>(size);
  if (bytes > m_capacity) {
    m_bytes.reset();  // the old buffer goes first: never both at once
    m_capacity = 0;
    m_bytes.reset(new (std::nothrow) std::uint8_t[bytes]);
    if (m_bytes == nullptr) return Err(system_error_text(ENOMEM));
    m_capacity = bytes;
  }
  return std::span(m_bytes.get(), bytes);
}

WholeEntryDecoder::WholeEntryDecoder() : m_deflate(libdeflate_alloc_decompressor()) {
  if (m_deflate == nullptr) throw std::bad_alloc();
}

WholeEntryDecoder::~WholeEntryDecoder() { libdeflate_free_decompressor(m_deflate); }

std::uint64_t WholeEntryDecoder::memory_needed(const ZipEntry& entry) {
  std::uint64_t input =
      static_cast<Method>(entry.method) == Method::Deflate ? entry.compressed_size : 0;
  // Declared sizes may be anything up to 2^64 - 1: the sum saturates rather
  // than wrap to a small figure.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return entry.uncompressed_size > kMax - input ? kMax : input + entry.uncompressed_size;
}

void WholeEntryDecoder::release(std::size_t keep) {
  if (m_input.capacity() + m_output.capacity() <= keep) return;
  m_input.free();
  m_output.free();
  m_content = {};
}

Result<std::span<const std::uint8_t>> WholeEntryDecoder::decode(const ZipArchive& archive,
                                                                std::size_t index) {
  return decode_with(
      archive.entry(index),
      [&](std::span<std::uint8_t> input) { return archive.read_raw(index, input); },
      [&] { return archive.open_entry(index); });
}

Result<std::span<const std::uint8_t>> WholeEntryDecoder::decode(
    const std::shared_ptr<const ByteSource>& source, const ZipEntry& entry) {
  return decode_with(
      entry,
      [&](std::span<std::uint8_t> input) { return source->read_exact(entry.data_offset, input); },
      [&] { return open_entry_reader(source, entry); });
}

Result<std::span<const std::uint8_t>> WholeEntryDecoder::decode_with(const ZipEntry& entry,
                                                                     const RawReader& read_raw,
                                                                     const ReaderOpener& open) {
  bool decoded = false;
  if (!entry.encrypted() && static_cast<Method>(entry.method) == Method::Deflate) {
    TRY_ASSIGN(std::span<std::uint8_t> input, m_input.size_to(entry.compressed_size));
    TRY_ASSIGN(m_content, m_output.size_to(entry.uncompressed_size));
    TRY(read_raw(input));
    decoded = libdeflate_deflate_decompress(m_deflate, input.data(), input.size(), m_content.data(),
                                            m_content.size(), nullptr) == LIBDEFLATE_SUCCESS;
  }
  if (!decoded || crc32_update(0, m_content) != entry.crc32) {
    // The streaming reader says what is wrong, in its own words, or decodes
    // what libdeflate would not.
    TRY(read_streaming(entry, open));
  }
  return std::span<const std::uint8_t>(m_content);
}

Result<void> WholeEntryDecoder::read_streaming(const ZipEntry& entry, const ReaderOpener& open) {
  TRY_ASSIGN(EntryReader reader, open());
  TRY_ASSIGN(m_content, m_output.size_to(entry.uncompressed_size));
  std::size_t filled = 0;
  for (;;) {
    // The reader checks the declared size itself: it never hands out more,
    // and it ends only where the size and the checksum match.
    std::span<std::uint8_t> room = m_content.subspan(filled);
    std::uint8_t probe = 0;
    if (room.empty()) room = std::span(&probe, 1);
    TRY_ASSIGN(std::size_t n, reader.read(room));
    if (n == 0) break;
    filled += n;
  }
  return {};
}

}  // namespace tolmo::zip
