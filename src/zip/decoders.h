// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "zip/byte_source.h"

namespace tolmo::zip {

// The compressed bytes of one entry, handed out in chunks of at most 256 KiB.
class CompressedInput {
 public:
  CompressedInput(std::shared_ptr<const ByteSource> source, std::uint64_t offset,
                  std::uint64_t length);

  // The next chunk; empty once all `length` bytes were handed out. The span
  // stays valid until the next call.
  Result<std::span<const std::uint8_t>> next();

 private:
  std::shared_ptr<const ByteSource> m_source;
  std::uint64_t m_offset;
  std::uint64_t m_remaining;
  std::vector<std::uint8_t> m_buffer;
};

// One compression method's stream decoder over a CompressedInput.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills `out` as far as the stream allows; returns 0 only at the end of the
  // compressed stream. Corrupt or truncated data fails with a text that
  // begins "invalid Zip archive: ".
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// A decoder for `method` (one of is_supported_method()), given the entry's
// declared uncompressed size and, for LZMA, whether the entry says its
// stream ends with an end marker (general purpose bit 1); without one the
// stream ends at that size.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method,
                                              std::unique_ptr<CompressedInput> input,
                                              std::uint64_t uncompressed_size,
                                              bool lzma_end_marker);

}  // namespace tolmo::zip
