// SPDX-License-Identifier: MIT
#include "host/picture_header.h"

#include <algorithm>

namespace tolmo::host {
namespace {

constexpr const char* kNotAPicture = "not a PNG, JPEG, GIF or WebP picture";

using Outcome = Result<std::optional<PictureSize>>;

const Outcome kNeedMore = std::optional<PictureSize>{};

std::uint32_t byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}
std::uint32_t big_endian16(std::string_view bytes, std::size_t at) {
  return byte_at(bytes, at) << 8 | byte_at(bytes, at + 1);
}
std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  return big_endian16(bytes, at) << 16 | big_endian16(bytes, at + 2);
}
std::uint32_t little_endian16(std::string_view bytes, std::size_t at) {
  return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8;
}
std::uint32_t little_endian24(std::string_view bytes, std::size_t at) {
  return little_endian16(bytes, at) | byte_at(bytes, at + 2) << 16;
}

Outcome sized(PictureFormat format, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Err(kNotAPicture);
  return std::optional<PictureSize>(PictureSize{format, width, height});
}

// Whether `head` starts as `magic` does, as far as either goes.
bool starts_like(std::string_view head, std::string_view magic) {
  std::size_t n = std::min(head.size(), magic.size());
  return head.substr(0, n) == magic.substr(0, n);
}

// PNG: the 8-byte signature, then the IHDR chunk, which must come first:
// length (4), "IHDR", width (4), height (4), big-endian.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kPngWidthAt = 16;

Outcome read_png(std::string_view head) {
  if (head.size() < kPngWidthAt + 8) return kNeedMore;
  if (head.substr(12, 4) != "IHDR") return Err(kNotAPicture);
  return sized(PictureFormat::Png, big_endian32(head, kPngWidthAt),
               big_endian32(head, kPngWidthAt + 4));
}

// JPEG: SOI (FF D8), then marker segments "FF xx LENGTH(2, big-endian,
// counting itself) ..." until a frame header SOFn: precision (1), height
// (2), width (2). Markers without a length: TEM (01), RSTn (D0-D7); any
// number of FF fill bytes may stand before a marker. A scan (SOS, DA)
// before any frame header, or the end of the image (EOI, D9), is no picture.
constexpr unsigned kJpegSoi = 0xD8;
constexpr unsigned kJpegEoi = 0xD9;
constexpr unsigned kJpegSos = 0xDA;
constexpr unsigned kJpegTem = 0x01;

bool is_frame_header(unsigned marker) {
  // C0-CF are frame headers but for DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

Outcome read_jpeg(std::string_view head) {
  std::size_t at = 2;
  for (;;) {
    if (at >= head.size()) return kNeedMore;
    if (byte_at(head, at) != 0xFF) return Err(kNotAPicture);
    while (at < head.size() && byte_at(head, at) == 0xFF) ++at;
    if (at >= head.size()) return kNeedMore;
    unsigned marker = byte_at(head, at++);
    if (marker == kJpegTem || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0x00 || marker == kJpegSoi || marker == kJpegEoi || marker == kJpegSos) {
      return Err(kNotAPicture);
    }
    if (at + 2 > head.size()) return kNeedMore;
    std::size_t length = big_endian16(head, at);
    if (length < 2) return Err(kNotAPicture);
    if (is_frame_header(marker)) {
      // length (2), precision (1), height (2), width (2)
      if (length < 7) return Err(kNotAPicture);
      if (at + 7 > head.size()) return kNeedMore;
      return sized(PictureFormat::Jpeg, big_endian16(head, at + 5), big_endian16(head, at + 3));
    }
    at += length;
  }
}

// GIF: "GIF87a" or "GIF89a", the logical screen's width and height (2 each,
// little-endian), flags (1: bit 7 a global colour table of 3 * 2^(n+1)
// bytes, n the low three bits), background (1), aspect (1). Then blocks:
// extensions (21, label, sub-blocks ending in an empty one) until the first
// image descriptor (2C: left, top, width, height, 2 bytes each).
constexpr std::size_t kGifScreenEnd = 13;
constexpr unsigned kGifExtension = 0x21;
constexpr unsigned kGifImage = 0x2C;

std::size_t colour_table_bytes(unsigned flags) {
  return (flags & 0x80) != 0 ? 3u << ((flags & 0x07) + 1) : 0;
}

bool is_gif(std::string_view head) {
  return head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a";
}

// Past the sub-blocks starting at `at` (each a length byte and that many
// bytes, the last one empty), or none when the bytes end first.
std::optional<std::size_t> past_sub_blocks(std::string_view gif, std::size_t at) {
  for (;;) {
    if (at >= gif.size()) return std::nullopt;
    std::size_t sub_block = byte_at(gif, at);
    at += 1 + sub_block;
    if (sub_block == 0) return at;
  }
}

// Where the first image descriptor starts (past the screen, its colour
// table and any extensions), none when the bytes end first, or an error
// for a block of no known kind.
Result<std::optional<std::size_t>> first_gif_image(std::string_view gif) {
  std::size_t at = kGifScreenEnd + colour_table_bytes(byte_at(gif, 10));
  for (;;) {
    if (at >= gif.size()) return std::optional<std::size_t>{};
    unsigned block = byte_at(gif, at);
    if (block == kGifImage) return std::optional<std::size_t>(at);
    if (block != kGifExtension) return Err(kNotAPicture);
    auto past = past_sub_blocks(gif, at + 2);  // past the introducer and the label
    if (!past) return std::optional<std::size_t>{};
    at = *past;
  }
}

Outcome read_gif(std::string_view head) {
  if (head.size() < 6) return kNeedMore;
  if (!is_gif(head)) return Err(kNotAPicture);
  if (head.size() < kGifScreenEnd) return kNeedMore;
  std::uint32_t width = little_endian16(head, 6);
  std::uint32_t height = little_endian16(head, 8);
  TRY_ASSIGN(auto image, first_gif_image(head));
  if (!image) return kNeedMore;
  std::size_t at = *image;
  if (at + 9 > head.size()) return kNeedMore;
  std::uint32_t right = little_endian16(head, at + 1) + little_endian16(head, at + 5);
  std::uint32_t bottom = little_endian16(head, at + 3) + little_endian16(head, at + 7);
  return sized(PictureFormat::Gif, std::max(width, right), std::max(height, bottom));
}

// WebP: "RIFF", size (4), "WEBP", then the first chunk's four-character
// code and size (4) at 12, its data at 20:
//   "VP8 " lossy: frame tag (3), start code 9D 01 2A, then width and height
//          (2 each, little-endian, low 14 bits);
//   "VP8L" lossless: signature 2F, then width-1 and height-1 in 14 bits each;
//   "VP8X" extended: flags (4), canvas width-1 and height-1 (3 bytes each).
constexpr std::size_t kWebpChunkAt = 12;
constexpr std::size_t kWebpDataAt = 20;

Outcome read_webp(std::string_view head) {
  if (head.size() < kWebpChunkAt) return kNeedMore;
  if (head.substr(8, 4) != "WEBP") return Err(kNotAPicture);
  if (head.size() < kWebpDataAt) return kNeedMore;
  std::string_view chunk = head.substr(kWebpChunkAt, 4);
  if (chunk == "VP8 ") {
    if (head.size() < kWebpDataAt + 10) return kNeedMore;
    if (head.substr(kWebpDataAt + 3, 3) != "\x9d\x01\x2a") return Err(kNotAPicture);
    return sized(PictureFormat::Webp, little_endian16(head, kWebpDataAt + 6) & 0x3FFF,
                 little_endian16(head, kWebpDataAt + 8) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (head.size() < kWebpDataAt + 5) return kNeedMore;
    if (byte_at(head, kWebpDataAt) != 0x2F) return Err(kNotAPicture);
    std::uint32_t bits =
        little_endian16(head, kWebpDataAt + 1) | little_endian16(head, kWebpDataAt + 3) << 16;
    return sized(PictureFormat::Webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") {
    if (head.size() < kWebpDataAt + 10) return kNeedMore;
    return sized(PictureFormat::Webp, little_endian24(head, kWebpDataAt + 4) + 1,
                 little_endian24(head, kWebpDataAt + 7) + 1);
  }
  return Err(kNotAPicture);
}

}  // namespace

std::string_view media_type_of(PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return "image/png";
    case PictureFormat::Jpeg:
      return "image/jpeg";
    case PictureFormat::Gif:
      return "image/gif";
    case PictureFormat::Webp:
      return "image/webp";
  }
  return "application/octet-stream";
}

Result<std::optional<PictureSize>> read_picture_size(std::string_view head) {
  if (head.empty()) return kNeedMore;
  if (starts_like(head, kPngSignature)) {
    return head.size() < kPngSignature.size() ? kNeedMore : read_png(head);
  }
  if (starts_like(head, "\xFF\xD8")) return head.size() < 2 ? kNeedMore : read_jpeg(head);
  if (starts_like(head, "GIF8")) return read_gif(head);
  if (starts_like(head, "RIFF")) return head.size() < 4 ? kNeedMore : read_webp(head);
  return Err(kNotAPicture);
}

std::optional<std::size_t> gif_first_image_end(std::string_view gif) {
  if (gif.size() < kGifScreenEnd || !is_gif(gif)) return std::nullopt;
  auto image = first_gif_image(gif);
  if (!image || !*image) return std::nullopt;
  // The descriptor (10 bytes: 2C, left, top, width, height, flags), the
  // local colour table, the LZW code size (1), then the data's sub-blocks.
  std::size_t at = **image + 10;
  if (at > gif.size()) return std::nullopt;
  at += colour_table_bytes(byte_at(gif, at - 1)) + 1;
  return past_sub_blocks(gif, at);
}

}  // namespace tolmo::host
