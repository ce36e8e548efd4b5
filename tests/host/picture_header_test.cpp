// SPDX-License-Identifier: MIT
#include "host/picture_header.h"

#include <gtest/gtest.h>

#include <string>

#include "picture_test_files.h"

namespace tolmo::host {
namespace {

using namespace picture_files;

// Checks the picture header reader, and its GIF and media type helpers, against byte strings built
// by hand. Each table is walked case by case: good headers must give their format and size,
// foreign or broken ones one fixed error text. The reader has three outcomes, which the tests keep
// apart: a size, success with no size yet because the bytes end too early, and an error. Prefixes
// of the good inputs exercise the second outcome.
struct SizeCase {
  const char* name;
  std::string bytes;
  PictureFormat format;
  // 32 bits wide because the extended WebP case claims 16777216, which the header stores less one
  // in 24 bits.
  std::uint32_t width;
  std::uint32_t height;
};

TEST(PictureHeaderTest, ReadsTheSizeADecoderAllocatesFor) {
  // Three JPEG metadata segments take 3 x 302 = 906 bytes, so that frame header starts at offset
  // 908. The GIF with a 1 x 1 screen must report 30000 x 20000, the size of its image.
  const SizeCase cases[] = {
      {"PNG", png(480, 270), PictureFormat::Png, 480, 270},
      {"PNG of 16,000 x 16,000", png(16000, 16000), PictureFormat::Png, 16000, 16000},
      {"JPEG after metadata segments", jpeg(1920, 1080, 3), PictureFormat::Jpeg, 1920, 1080},
      {"progressive JPEG (SOF2)", jpeg(640, 480, 0, 0xC2), PictureFormat::Jpeg, 640, 480},
      {"JPEG with fill bytes and a restart marker",
       std::string("\xFF\xD8\xFF\xFF\xD0", 5) + jpeg(33, 44).substr(2), PictureFormat::Jpeg, 33,
       44},
      {"GIF", gif(320, 200, 320, 200), PictureFormat::Gif, 320, 200},
      {"GIF whose first image outgrows its screen", gif(1, 1, 30000, 20000), PictureFormat::Gif,
       30000, 20000},
      {"WebP, lossy", webp_lossy(800, 600), PictureFormat::Webp, 800, 600},
      {"WebP, lossless", webp_lossless(16384, 2), PictureFormat::Webp, 16384, 2},
      {"WebP, extended", webp_extended(16777216, 3), PictureFormat::Webp, 16777216, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = read_picture_size(c.bytes);
    ASSERT_TRUE(size) << size.error();
    ASSERT_TRUE(size->has_value());
    EXPECT_EQ((*size)->format, c.format);
    EXPECT_EQ((*size)->width, c.width);
    EXPECT_EQ((*size)->height, c.height);
    // Every shorter start is undecided, never a wrong answer.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // A prefix may already hold the whole size, and then it must give the full answer. An error
      // here would reject a picture that is still arriving.
      auto early = read_picture_size(std::string_view(c.bytes).substr(0, n));
      if (early && early->has_value()) {
        EXPECT_EQ((*early)->width, c.width) << n << " bytes";
        EXPECT_EQ((*early)->height, c.height) << n << " bytes";
      }
      EXPECT_TRUE(early) << n << " bytes: " << early.error();
    }
  }
}

TEST(PictureHeaderTest, RefusesWhatIsNoPictureOfTheFourFormats) {
  // The edits hit fixed offsets: 12 in a PNG is the first chunk's type, after 8 signature and 4
  // length bytes; 25 in a GIF is the first block's introducer, after 13 header bytes and 12 of
  // colours; 20 in a WebP is the first byte of the chunk's data.
  const std::pair<const char*, std::string> cases[] = {
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>"},
      {"HTML", "<!doctype html><p>not found</p>"},
      {"BMP", "BM\x36\x00\x00\x00"},
      {"AVIF", std::string("\0\0\0\x20"
                           "ftypavif",
                           12)},
      {"PNG whose first chunk is not IHDR", png(10, 10).replace(12, 4, "IDAT")},
      {"PNG of no pixels", png(0, 10)},
      {"JPEG whose scan comes before any frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6)},
      {"JPEG with a byte where a marker must be", std::string("\xFF\xD8\x00", 3)},
      {"JPEG segment shorter than its length field", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6)},
      {"JPEG that ends before a frame", std::string("\xFF\xD8\xFF\xD9", 4)},
      {"JPEG of height 0", jpeg(10, 0)},
      {"GIF of another version", "GIF88a\x01\x00\x01\x00\x00\x00\x00,"},
      {"GIF with an unknown block", gif(2, 2, 2, 2).replace(25, 1, "\x42")},
      {"WebP of an unknown chunk", std::string("RIFF\0\0\0\0WEBPVP9 \0\0\0\0", 20)},
      {"RIFF that is no WebP", std::string("RIFF\0\0\0\0WAVEfmt ", 16)},
      {"WebP lossless without its signature",
       webp_lossless(2, 2).replace(20, 1, std::string(1, '\0'))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto size = read_picture_size(bytes);
    // Success without a size would mean that more bytes could help; these inputs must fail
    // outright.
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), "not a PNG, JPEG, GIF or WebP picture");
  }
}

TEST(PictureHeaderTest, FindsTheEndOfAGifsFirstImage) {
  const std::string one = gif(2, 2, 2, 2);  // ends in its trailer
  const std::string first = one.substr(0, one.size() - 1);
  // The image descriptor's flags at 42: a local colour table of 4 entries after it.
  std::string coloured = first;
  // 0x81 sets the local table bit and size bits of 1, so 2^(1+1) = 4 entries of 3 bytes: the 12
  // bytes put in at 43, before the LZW code size.
  coloured.replace(42, 1, "\x81").insert(43, std::string(12, '\x33'));
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t end;
  };
  // The plain image ends at 48 of 49 bytes. The second image is copied from 25 on, without header
  // and global table, and must not move that end.
  const Case cases[] = {
      {"one image", one, first.size()},
      {"two images", first + first.substr(25) + ";", first.size()},
      {"an image with a colour table of its own", coloured + ";", coloured.size()},
  };
  for (const auto& [name, bytes, end] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gif_first_image_end(bytes), end);
    // Cut anywhere within the first image: not yet.
    for (std::size_t n = 0; n < end; ++n) {
      EXPECT_EQ(gif_first_image_end(std::string_view(bytes).substr(0, n)), std::nullopt) << n;
    }
  }
  EXPECT_EQ(gif_first_image_end(png(2, 2)), std::nullopt);
  EXPECT_EQ(gif_first_image_end(std::string(one).replace(25, 1, "\x42")), std::nullopt);
}

TEST(PictureHeaderTest, NamesTheMediaTypeOfEachFormat) {
  EXPECT_EQ(media_type_of(PictureFormat::Png), "image/png");
  EXPECT_EQ(media_type_of(PictureFormat::Jpeg), "image/jpeg");
  EXPECT_EQ(media_type_of(PictureFormat::Gif), "image/gif");
  EXPECT_EQ(media_type_of(PictureFormat::Webp), "image/webp");
}

}  // namespace
}  // namespace tolmo::host
