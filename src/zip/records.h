// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// The on-disk pieces of a ZIP archive that more than one reader needs: record
// signatures ("PK" followed by two record-type bytes, little-endian), the
// fixed part of a local file header, and little-endian field reads.
namespace tolmo::zip {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
// A local file header: signature, version, flags, method, time, date, CRC-32,
// sizes (30 fixed bytes); the lengths of the name and of the extra field
// stand at offsets 26 and 28, and both follow the fixed bytes.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLocalNameLengthOffset = 26;
constexpr std::size_t kLocalExtraLengthOffset = 28;

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

}  // namespace tolmo::zip
