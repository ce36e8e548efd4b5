// SPDX-License-Identifier: MIT
#pragma once

// Whole pictures that decoders read, of one colour a frame: PNG and JPEG
// written by GdkPixbuf, GIF written here (its LZW codes left uncompressed),
// WebP by libwebp. And the reading of a picture back.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolmo::host::real_pictures {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0xFF;
};

// Whether two colours are alike within what JPEG changes of a flat one.
inline bool alike(Rgba x, Rgba y) {
  auto near = [](int p, int q) { return std::abs(p - q) <= 8; };
  return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a);
}

inline std::vector<std::uint8_t> rgba_pixels(int width, int height, Rgba colour) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t(width) * height * 4);
  for (int i = 0; i < width * height; ++i) {
    pixels.insert(pixels.end(), {colour.r, colour.g, colour.b, colour.a});
  }
  return pixels;
}

// "png" or "jpeg" (JPEG has no transparency: the colour's alpha is dropped).
inline std::string solid(const char* type, int width, int height, Rgba colour) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, guint32(colour.r) << 24 | guint32(colour.g) << 16 |
                              guint32(colour.b) << 8 | colour.a);
  gchar* bytes = nullptr;
  gsize size = 0;
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, type, nullptr, nullptr) == TRUE;
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved) << type;
  std::string out(bytes != nullptr ? bytes : "", size);
  g_free(bytes);
  return out;
}

// A looping GIF of one full frame per colour, 100 ms each. Each frame has a
// colour table of 256 entries (its colour first) and codes of 9 bits: a
// clear code before every 254 pixels keeps the decoder's table from
// growing past 9-bit codes.
inline std::string animated_gif(int width, int height, const std::vector<Rgba>& colours) {
  auto le16 = [](int v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; };
  std::string out = "GIF89a" + le16(width) + le16(height) + std::string("\x00\x00\x00", 3);
  out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (const Rgba& colour : colours) {
    out += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
    out += "\x2C" + le16(0) + le16(0) + le16(width) + le16(height) + "\x87";
    std::string table(768, '\0');
    table[0] = char(colour.r);
    table[1] = char(colour.g);
    table[2] = char(colour.b);
    out += table;
    constexpr unsigned kClear = 256;
    constexpr unsigned kEnd = 257;
    std::string codes;
    std::uint32_t bits = 0;
    int held = 0;
    auto emit = [&](unsigned code) {
      bits |= code << held;
      held += 9;
      while (held >= 8) {
        codes += char(bits & 0xFF);
        bits >>= 8;
        held -= 8;
      }
    };
    for (long pixel = 0; pixel < long(width) * height; ++pixel) {
      if (pixel % 254 == 0) emit(kClear);
      emit(0);
    }
    emit(kEnd);
    if (held > 0) codes += char(bits & 0xFF);
    out += '\x08';  // the LZW code size
    for (std::size_t at = 0; at < codes.size(); at += 255) {
      std::string block = codes.substr(at, 255);
      out += char(block.size()) + block;
    }
    out += '\0';
  }
  return out + ';';
}

// The start of a GIF (a 64 x 64 screen, its first image's descriptor, then
// filler) in bytes below 0x80, which a scripted answer's text can carry.
inline std::string gif_start() {
  return std::string("GIF89a\x40\x00\x40\x00\x00\x00\x00,\x00\x00\x00\x00\x40\x00\x40\x00\x00",
                     20) +
         std::string(1000, '\x01');
}

inline std::string webp_still(int width, int height, Rgba colour) {
  auto pixels = rgba_pixels(width, height, colour);
  std::uint8_t* bytes = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &bytes);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  WebPFree(bytes);
  return out;
}

inline std::string webp_animated(int width, int height, const std::vector<Rgba>& colours) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Rgba& colour : colours) {
    auto pixels = rgba_pixels(width, height, colour);
    WebPPicture frame;
    WebPPictureInit(&frame);
    frame.width = width;
    frame.height = height;
    frame.use_argb = 1;
    WebPPictureImportRGBA(&frame, pixels.data(), width * 4);
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &frame, timestamp, &config));
    WebPPictureFree(&frame);
    timestamp += 100;
  }
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData assembled;
  WebPDataInit(&assembled);
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &assembled));
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPAnimEncoderDelete(encoder);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  bool still = false;
  Rgba centre;
};

// A PNG, JPEG or GIF read back by GdkPixbuf.
inline Decoded decode(const std::string& bytes) {
  Decoded decoded;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), nullptr) == TRUE;
  read = gdk_pixbuf_loader_close(loader, nullptr) == TRUE && read;
  GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  EXPECT_TRUE(read && pixbuf != nullptr) << "the picture reads back";
  if (read && pixbuf != nullptr) {
    decoded.width = gdk_pixbuf_get_width(pixbuf);
    decoded.height = gdk_pixbuf_get_height(pixbuf);
    decoded.still = gdk_pixbuf_animation_is_static_image(animation) == TRUE;
    const guchar* at = gdk_pixbuf_read_pixels(pixbuf) +
                       std::size_t(decoded.height / 2) * gdk_pixbuf_get_rowstride(pixbuf) +
                       std::size_t(decoded.width / 2) * gdk_pixbuf_get_n_channels(pixbuf);
    decoded.centre = {at[0], at[1], at[2],
                      gdk_pixbuf_get_has_alpha(pixbuf) == TRUE ? at[3] : std::uint8_t{0xFF}};
  }
  g_object_unref(loader);
  return decoded;
}

}  // namespace tolmo::host::real_pictures
