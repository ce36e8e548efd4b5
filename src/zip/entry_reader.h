// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace tolmo::zip {

class Decoder;

inline constexpr const char* kInvalidChecksum = "Invalid checksum";

// The decompressed content of one entry, as a stream. Every byte handed out
// counts towards the CRC-32 and the size from the central directory; the
// final read (the one returning 0) fails with "Invalid checksum" when either
// does not match, and so does any read that would go past the declared size,
// which also bounds what a hostile entry can make us produce.
class EntryReader {
 public:
  EntryReader(std::unique_ptr<Decoder> decoder, std::uint32_t expected_crc,
              std::uint64_t expected_size);
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills `out` as far as it can; returns 0 only at the verified end.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  std::unique_ptr<Decoder> m_decoder;
  std::uint32_t m_expected_crc;
  std::uint64_t m_expected_size;
  std::uint32_t m_crc = 0;
  std::uint64_t m_produced = 0;
  bool m_finished = false;
};

}  // namespace tolmo::zip
