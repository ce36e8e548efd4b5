// SPDX-License-Identifier: MIT
#include "zip/crc32.h"

#include <libdeflate.h>

namespace tolmo::zip {

// Continues a running checksum through libdeflate, so data can be fed in pieces.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace tolmo::zip
