// SPDX-License-Identifier: MIT
#pragma once

// The first bytes of pictures of each format the news pictures may have,
// of any claimed size, written out by hand as their formats define them.
// The rest of a real file is left out: only the header decides.

#include <cstdint>
#include <string>

namespace tolmo::host::picture_files {

inline std::string big_endian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

inline std::string little_endian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Signature, IHDR (8-bit RGBA; CRC not checked here), an empty IDAT, IEND.
inline std::string png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian(13, 4) + "IHDR" + big_endian(width, 4) +
         big_endian(height, 4) + std::string("\x08\x06\0\0\0", 5) + big_endian(0, 4) +
         big_endian(0, 4) + "IDAT" + big_endian(0, 4) + big_endian(0, 4) + "IEND" +
         big_endian(0xAE426082, 4);
}

// SOI, `app_segments` APP1 segments of 300 bytes, then the frame header.
inline std::string jpeg(std::uint32_t width, std::uint32_t height, int app_segments = 1,
                        unsigned frame_marker = 0xC0) {
  std::string out("\xFF\xD8", 2);
  for (int i = 0; i < app_segments; ++i) {
    out += std::string("\xFF\xE1", 2) + big_endian(300, 2) + std::string(298, 'm');
  }
  out += std::string("\xFF", 1) + static_cast<char>(frame_marker) + big_endian(17, 2) + "\x08" +
         big_endian(height, 2) + big_endian(width, 2) + "\x03" + std::string(9, '\x01');
  return out;
}

// Logical screen with a 4-colour global table, a graphic control
// extension, then the first image descriptor at (0, 0).
inline std::string gif(std::uint32_t screen_width, std::uint32_t screen_height,
                       std::uint32_t image_width, std::uint32_t image_height) {
  return "GIF89a" + little_endian(screen_width, 2) + little_endian(screen_height, 2) +
         std::string("\x81\0\0", 3) + std::string(12, '\x7f') +
         std::string("\x21\xF9\x04\0\0\0\0\0", 8) + "," + little_endian(0, 2) +
         little_endian(0, 2) + little_endian(image_width, 2) + little_endian(image_height, 2) +
         std::string("\0\x02\x02\x44\x01\0;", 7);
}

inline std::string riff(const std::string& chunk, const std::string& data) {
  return "RIFF" + little_endian(static_cast<std::uint32_t>(12 + data.size()), 4) + "WEBP" + chunk +
         little_endian(static_cast<std::uint32_t>(data.size()), 4) + data;
}

inline std::string webp_lossy(std::uint32_t width, std::uint32_t height) {
  return riff("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + little_endian(width, 2) +
                          little_endian(height, 2) + std::string(8, '\0'));
}

inline std::string webp_lossless(std::uint32_t width, std::uint32_t height) {
  std::uint32_t bits = (width - 1) | (height - 1) << 14;
  return riff("VP8L", "\x2f" + little_endian(bits, 4) + std::string(4, '\0'));
}

inline std::string webp_extended(std::uint32_t width, std::uint32_t height) {
  return riff("VP8X",
              std::string(4, '\0') + little_endian(width - 1, 3) + little_endian(height - 1, 3));
}

}  // namespace tolmo::host::picture_files
