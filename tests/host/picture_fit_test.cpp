// SPDX-License-Identifier: MIT
#include "host/picture_fit.h"

#include <gtest/gtest.h>

#include "host/picture_header.h"
#include "picture_test_files.h"
#include "real_pictures.h"

namespace tolmo::host {
namespace {

using real_pictures::Rgba;

// A picture is scaled down until it just covers the view's width and the box's height, then
// cropped. The expected crop is as high as the larger of the box height and two fifths of the
// width, or the whole scaled height if that is less.
TEST(PictureFitTest, CoversTheLargestAreaAndCropsTheCentre) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    PictureFit fit;
    FittedSize size;
  };
  // Each result gives the scaled size, then the cropped one. The 2048 square becomes 900 x 900 and
  // keeps 360 rows, two fifths of 900. The 4000 x 500 panorama at a width of 900 would be only 112
  // high, so it is scaled to a height of 220 instead, which makes it 1760 wide, and its sides are
  // cropped to 900.
  const Case cases[] = {
      {"square at the bounds", 2048, 2048, {}, {900, 900, 900, 360}},
      {"the same on a display of scale 2", 2048, 2048, {.scale = 2}, {1800, 1800, 1800, 720}},
      {"a wider view", 2048, 2048, {.width = 1500}, {1500, 1500, 1500, 600}},
      {"a card", 2048, 2048, {.width = 300, .height = 110}, {300, 300, 300, 120}},
      {"panorama: as high as the box, as wide as the view", 4000, 500, {}, {1760, 220, 900, 220}},
      {"small: never scaled up, only cropped", 480, 270, {}, {480, 270, 480, 220}},
      {"tall and narrow", 500, 8000, {}, {500, 8000, 500, 220}},
      {"wide enough already", 880, 220, {}, {880, 220, 880, 220}},
      {"one pixel", 1, 1, {}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FittedSize size = fitted_size(c.width, c.height, c.fit);
    EXPECT_EQ(size.scaled_width, c.size.scaled_width);
    EXPECT_EQ(size.scaled_height, c.size.scaled_height);
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
  }
}

TEST(PictureFitTest, FitsAPageLoadsFirstPicturesToTheViewAndTheRestToACard) {
  const PictureFit first = fit_for_picture(0, 900, 2);
  EXPECT_EQ(first.width, 900u);
  EXPECT_EQ(first.height, 220u);
  EXPECT_EQ(first.scale, 2u);
  // Indexes count from 0, so this is the last picture that still gets the view's width, and the
  // next index is the first card.
  const PictureFit last_full = fit_for_picture(kPicturesAtFullSize - 1, 1200, 1);
  EXPECT_EQ(last_full.width, 1200u);
  EXPECT_EQ(last_full.height, 220u);
  // The card takes 300 x 110 although the view is 900 wide, but it keeps the display's scale.
  const PictureFit card = fit_for_picture(kPicturesAtFullSize, 900, 2);
  EXPECT_EQ(card.width, 300u);
  EXPECT_EQ(card.height, 110u);
  EXPECT_EQ(card.scale, 2u);
}

TEST(PictureFitTest, PassesOnTheFirstFrameAsAStillPictureOfTheFittedSize) {
  const Rgba red{200, 30, 30};
  const Rgba blue{20, 40, 220};
  // Half-transparent, which JPEG cannot store, so this picture has to come out as a PNG while the
  // opaque ones become JPEGs.
  const Rgba see_through_green{20, 200, 40, 0x80};
  struct Case {
    const char* name;
    std::string bytes;
    PictureFit fit;
    const char* media_type;
    int width, height;
    Rgba centre;
  };
  // In both animations the first frame's colour differs from the last one's, so a picture taken
  // from the last frame would show in the centre. Sizes follow the rule of the first test: 600 x
  // 300 is not scaled and keeps 240 rows, while 1000 x 250 becomes 900 x 225 and loses none.
  const Case cases[] = {
      {"PNG at the bounds",
       real_pictures::solid("png", 2048, 2048, red),
       {},
       "image/jpeg",
       900,
       360,
       red},
      {"the same on a display of scale 2",
       real_pictures::solid("png", 2048, 2048, red),
       {.scale = 2},
       "image/jpeg",
       1800,
       720,
       red},
      {"PNG with transparency",
       real_pictures::solid("png", 600, 300, see_through_green),
       {},
       "image/png",
       600,
       240,
       see_through_green},
      {"JPEG", real_pictures::solid("jpeg", 1200, 800, blue), {}, "image/jpeg", 900, 360, blue},
      {"animated GIF",
       real_pictures::animated_gif(300, 300, {red, blue, blue}),
       {},
       "image/jpeg",
       300,
       220,
       red},
      {"WebP", real_pictures::webp_still(1000, 250, blue), {}, "image/jpeg", 900, 225, blue},
      {"animated WebP",
       real_pictures::webp_animated(400, 100, {blue, red}),
       {},
       "image/jpeg",
       400,
       100,
       blue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit equals the pixel count of the largest case, 2048 x 2048, so this also shows that a
    // picture exactly at the limit is accepted.
    auto fitted = fit_news_picture("https://news.example/p", {"", c.bytes}, c.fit, 2048 * 2048);
    ASSERT_TRUE(fitted) << fitted.error();
    EXPECT_EQ(fitted->media_type, c.media_type);
    // The type named is the one the header check reads from the bytes.
    auto header = read_picture_size(fitted->bytes);
    // Two things must hold before the header is used: the read did not fail, and the bytes were
    // enough to decide it.
    ASSERT_TRUE(header && *header);
    EXPECT_EQ(media_type_of((*header)->format), c.media_type);
    auto decoded = real_pictures::decode(fitted->bytes);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_TRUE(decoded.still);
    // Colours are compared loosely because JPEG is lossy and may shift them a little.
    EXPECT_TRUE(real_pictures::alike(decoded.centre, c.centre))
        << int(decoded.centre.r) << "," << int(decoded.centre.g) << "," << int(decoded.centre.b)
        << "," << int(decoded.centre.a);
  }
}

TEST(PictureFitTest, RefusesWhatDoesNotDecodeWithinItsBounds) {
  // There is only one frame, so no later image could stand in for the one that is cut.
  const std::string gif = real_pictures::animated_gif(64, 64, {{1, 2, 3}});
  const std::pair<const char*, std::string> refused[] = {
      {"a PNG header and no pixels", picture_files::png(640, 480)},
      {"a GIF cut within its first image", gif.substr(0, gif.size() / 2)},
      {"a WebP header alone", picture_files::webp_lossy(64, 64)},
      {"a JPEG cut after its header", real_pictures::solid("jpeg", 64, 64, {}).substr(0, 200)},
      {"more pixels than allowed", real_pictures::solid("png", 101, 100, {})},
  };
  // The last case is a complete picture of 101 x 100 = 10,100 pixels, 100 over the limit passed
  // below.
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto fitted = fit_news_picture("https://news.example/p", {"", bytes}, {}, 100 * 100);
    ASSERT_FALSE(fitted);
    // Too many pixels gives the same text here as broken data, unlike fetch_news_picture, which
    // names the size and the limit.
    EXPECT_EQ(fitted.error(), "the picture at https://news.example/p cannot be decoded");
  }
}

}  // namespace
}  // namespace tolmo::host
