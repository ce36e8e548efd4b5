// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "host/news_pictures.h"

namespace tolmo::host {

// A news picture as the web view gets it: decoded here, its first frame
// only, scaled down to what the page draws it at, and written out again as
// a still PNG (when it has transparency) or JPEG. The web view then never
// decodes an animation, nor more pixels than it shows, nor bytes in a form
// that only passed the header check.
//
// The page draws each picture to cover its area (CSS background-size:
// cover, centred): the featured card (about 850 x 200), a card of the
// three-column grid (about 275 x 110 at the window's least width) and an
// article's head (about 850 x 220; the card's picture is reused there).
// So a picture is scaled to cover a box (`width` x `height` times the
// display's `scale`) and cropped, centred, to at most the box's width and
// to at most the box's height or two fifths of its width, whichever is
// more: every area is at least 2.5 times as wide as high, so what the
// crop takes is never shown, but for a few rows at the foot and head of an
// area wider in proportion than the box. It is never scaled up.
struct PictureFit {
  std::uint32_t width = 900;
  std::uint32_t height = 220;
  std::uint32_t scale = 1;
};

// What the pictures of one page load cost: the first
// kPicturesAtFullSize it asks for (the featured card and the cards a
// window shows at first) are fitted to the view (its width x 220: the
// featured card and any article's head), the later ones to a card (a third
// of its width x 110). Decoded, the first ones take at most 900 x 360 x 4
// bytes (1.3 MB) each at the window's size, the later ones 300 x 120 x 4
// (0.14 MB), times the display's scale squared: a feed of 50 holds to
// 16 MiB. An article whose card came later shows its card's picture
// enlarged.
inline constexpr std::size_t kPicturesAtFullSize = 8;
PictureFit fit_for_picture(std::size_t asked_before, std::uint32_t view_width, std::uint32_t scale);

// The size in pixels that a picture of `width` x `height` is written out
// at. Pure.
struct FittedSize {
  std::uint32_t scaled_width = 0;  // the whole picture, scaled
  std::uint32_t scaled_height = 0;
  std::uint32_t width = 0;  // its centre, cropped
  std::uint32_t height = 0;
};
FittedSize fitted_size(std::uint32_t width, std::uint32_t height, const PictureFit& fit);

// Decodes `fetched` (a PNG, JPEG, GIF or WebP picture whose header
// fetch_news_picture() has checked, within its `max_pixels`) and gives it
// fitted, or fails with a text naming `url` when it cannot be decoded.
// Any thread; takes the time and memory of one decode of the first frame
// (at most `max_pixels` x 4 bytes) and of the scaled copy.
Result<Picture> fit_news_picture(const std::string& url, const Picture& fetched,
                                 const PictureFit& fit, std::uint64_t max_pixels);

}  // namespace tolmo::host
