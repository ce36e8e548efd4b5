// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace tolmo::zip {

// ZIP compression methods this reader decodes (APPNOTE 4.4.5), below both
// the archive and the decoders that serve it.
enum class Method : std::uint16_t {
  Stored = 0,
  Deflate = 8,
  Deflate64 = 9,
  Bzip2 = 12,
  Lzma = 14,
  Zstd = 93,
  Xz = 95,
};

bool is_supported_method(std::uint16_t method);

// Failure texts that callers and tests compare against.
inline constexpr const char* kPasswordRequired =
    "unsupported Zip archive: Password required to decrypt file";
inline constexpr const char* kMethodNotSupported =
    "unsupported Zip archive: Compression method not supported";

}  // namespace tolmo::zip
