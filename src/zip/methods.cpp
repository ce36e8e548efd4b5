// SPDX-License-Identifier: MIT
#include "zip/methods.h"

namespace tolmo::zip {

// Casts any 16-bit number to Method and matches it against the enumerators; 1, for example,
// matches none and gives false.
bool is_supported_method(std::uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::Stored:
    case Method::Deflate:
    case Method::Deflate64:
    case Method::Bzip2:
    case Method::Lzma:
    case Method::Zstd:
    case Method::Xz:
      return true;
  }
  return false;
}

}  // namespace tolmo::zip
