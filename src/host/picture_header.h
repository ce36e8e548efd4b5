// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tolmo::host {

// The formats a news picture may come in. Anything else (SVG, AVIF, BMP,
// ...) is refused: the web view decodes only what passed this reader.
enum class PictureFormat { Png, Jpeg, Gif, Webp };

struct PictureSize {
  PictureFormat format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "image/png" and so on.
std::string_view media_type_of(PictureFormat format);

// Reads the format and the size in pixels that a decoder allocates for,
// from the first bytes of a picture: the PNG IHDR chunk, a JPEG frame header
// (SOFn), the GIF logical screen and first image (a decoder grows the screen
// to hold that image), the WebP VP8, VP8L or VP8X header.
//
// Gives none while `head` is too short to tell (read more and ask again:
// a JPEG's header may follow long metadata segments), and fails with
// "not a PNG, JPEG, GIF or WebP picture" for bytes of any other kind or a
// header that says the picture has no pixels. Pure; any thread.
Result<std::optional<PictureSize>> read_picture_size(std::string_view head);

// The length of the start of a GIF up to the end of its first image (its
// extensions, descriptor, colour table and data), or none when the bytes
// end before it does or are no GIF. That start and a trailer byte (3B) are
// a GIF of the first frame alone. Pure; any thread.
std::optional<std::size_t> gif_first_image_end(std::string_view gif);

}  // namespace tolmo::host
