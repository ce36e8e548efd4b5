// SPDX-License-Identifier: MIT
// Fuzzes the reading of a news picture's header, as the bytes arrive: each
// start of the input is read until one decides, and the whole input must
// then give the same answer; and the end of a GIF's first image. Seeds:
// tests/data/picture_header/seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/picture_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A GIF's first image ends within the bytes, and where it ends does not
  // move when more bytes follow.
  if (auto end = tolmo::host::gif_first_image_end(bytes)) {
    if (*end > bytes.size()) std::abort();
    if (tolmo::host::gif_first_image_end(bytes.substr(0, *end)) != end) std::abort();
  }
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    auto read = tolmo::host::read_picture_size(bytes.substr(0, n));
    if (!read) return 0;
    if (!read->has_value()) continue;
    if ((*read)->width == 0 || (*read)->height == 0) std::abort();
    // More bytes never change a decided header.
    auto whole = tolmo::host::read_picture_size(bytes);
    if (!whole || !whole->has_value() || (*whole)->width != (*read)->width ||
        (*whole)->height != (*read)->height || (*whole)->format != (*read)->format) {
      std::abort();
    }
    return 0;
  }
  return 0;
}
