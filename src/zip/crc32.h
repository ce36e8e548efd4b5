// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>

namespace tolmo::zip {

// The CRC-32 that ZIP records, continued over `bytes` from `crc` (0 to
// start). libdeflate's, which uses the processor's carry-less multiply:
// several times faster than zlib's on this job.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace tolmo::zip
