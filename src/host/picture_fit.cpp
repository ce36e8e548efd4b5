// SPDX-License-Identifier: MIT
#include "host/picture_fit.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/picture_header.h"

namespace tolmo::host {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;
using Loader = std::unique_ptr<GdkPixbufLoader, ObjectUnref>;

// JPEG quality of a written picture: at the size it is drawn at, the
// artefacts of 85 do not show.
constexpr const char* kJpegQuality = "85";
// zlib's level 3: a small picture is written in a few milliseconds.
constexpr const char* kPngCompression = "3";

std::string cannot_decode(const std::string& url) {
  return "the picture at " + url + " cannot be decoded";
}

// GdkPixbuf's own loader of the one format the header named (never a
// loader chosen by sniffing the bytes: no SVG, TIFF or icon reaches one).
Result<Pixbuf> decode_with_loader(const std::string& url, std::string_view bytes, const char* type,
                                  std::uint64_t max_pixels) {
  // GdkPixbuf reads its table of decoders and loads each decoder's module
  // on first use, under a lock of GLib's that ThreadSanitizer cannot see:
  // loaders are made one at a time under a lock of ours, which orders that
  // first use before every other (making one is quick; decoding is not
  // held by it).
  static std::mutex loaders_made;
  std::unique_lock made(loaders_made);
  Loader loader(gdk_pixbuf_loader_new_with_type(type, nullptr));
  made.unlock();
  if (!loader) return Err(cannot_decode(url));
  // The decoders read the same header fields as the header check; this
  // holds them to it should one ever read another.
  struct Sized {
    std::uint64_t max_pixels;
    bool too_large = false;
  } sized{max_pixels};
  g_signal_connect(loader.get(), "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader*, gint width, gint height, gpointer data) {
                     auto* sized = static_cast<Sized*>(data);
                     if (std::uint64_t(width) * std::uint64_t(height) > sized->max_pixels) {
                       sized->too_large = true;
                     }
                   }),
                   &sized);
  bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                              bytes.size(), nullptr) == TRUE;
  // Closed whatever happened, so that the loader lets go of its state.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr) == TRUE;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || pixbuf == nullptr || sized.too_large) return Err(cannot_decode(url));
  // A JPEG's orientation tag turns the picture as the web view would have.
  return Pixbuf(gdk_pixbuf_apply_embedded_orientation(pixbuf));
}

// WebP has no GdkPixbuf loader on every system: libwebp decodes it, an
// animation's first frame by its animation decoder.
Result<Pixbuf> decode_webp(const std::string& url, std::string_view bytes,
                           std::uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK ||
      std::uint64_t(features.width) * std::uint64_t(features.height) > max_pixels) {
    return Err(cannot_decode(url));
  }
  if (features.has_animation == 0) {
    int width = 0;
    int height = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(data, bytes.size(), &width, &height);
    if (rgba == nullptr) return Err(cannot_decode(url));
    return Pixbuf(gdk_pixbuf_new_from_data(
        rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
        [](guchar* pixels, gpointer) { WebPFree(pixels); }, nullptr));
  }
  WebPAnimDecoderOptions options;
  if (WebPAnimDecoderOptionsInit(&options) == 0) return Err(cannot_decode(url));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData whole{data, bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
      WebPAnimDecoderNew(&whole, &options), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!decoder || WebPAnimDecoderGetInfo(decoder.get(), &info) == 0 ||
      std::uint64_t(info.canvas_width) * info.canvas_height > max_pixels ||
      WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) == 0) {
    return Err(cannot_decode(url));
  }
  // The frame lives in the decoder: copied out before it goes.
  int width = static_cast<int>(info.canvas_width);
  int height = static_cast<int>(info.canvas_height);
  Pixbuf pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
  if (!pixbuf) return Err(cannot_decode(url));
  int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  for (int y = 0; y < height; ++y) {
    std::memcpy(pixels + std::size_t(y) * stride, frame + std::size_t(y) * width * 4,
                std::size_t(width) * 4);
  }
  return pixbuf;
}

Result<Pixbuf> decode_first_frame(const std::string& url, std::string_view bytes,
                                  PictureFormat format, std::uint64_t max_pixels) {
  switch (format) {
    case PictureFormat::Png:
      // The PNG decoder shows an animated PNG's default picture alone.
      return decode_with_loader(url, bytes, "png", max_pixels);
    case PictureFormat::Jpeg:
      return decode_with_loader(url, bytes, "jpeg", max_pixels);
    case PictureFormat::Gif: {
      // Only the first image reaches the decoder: the rest of an animation
      // is never read, however many frames it has.
      auto end = gif_first_image_end(bytes);
      if (!end) return Err(cannot_decode(url));
      std::string first(bytes.substr(0, *end));
      first += '\x3B';  // the GIF trailer
      return decode_with_loader(url, first, "gif", max_pixels);
    }
    case PictureFormat::Webp:
      return decode_webp(url, bytes, max_pixels);
  }
  return Err(cannot_decode(url));
}

bool is_opaque(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_has_alpha(pixbuf) == FALSE) return true;
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + std::size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (row[x * channels + 3] != 0xFF) return false;
    }
  }
  return true;
}

}  // namespace

PictureFit fit_for_picture(std::size_t asked_before, std::uint32_t view_width,
                           std::uint32_t scale) {
  constexpr std::uint32_t kTallestArea = 220;
  constexpr std::uint32_t kCardHeight = 110;
  constexpr std::uint32_t kCardsInARow = 3;
  if (asked_before < kPicturesAtFullSize) return {view_width, kTallestArea, scale};
  return {std::max<std::uint32_t>(1, view_width / kCardsInARow), kCardHeight, scale};
}

FittedSize fitted_size(std::uint32_t width, std::uint32_t height, const PictureFit& fit) {
  const double box_width = double(fit.width) * fit.scale;
  const double box_height = double(fit.height) * fit.scale;
  // Covers the box, as the page draws it; never larger than it is.
  const double factor = std::min(1.0, std::max(box_width / width, box_height / height));
  auto scaled = [&](std::uint32_t side) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * factor)));
  };
  FittedSize size;
  size.scaled_width = scaled(width);
  size.scaled_height = scaled(height);
  size.width = std::min(size.scaled_width, static_cast<std::uint32_t>(box_width));
  // Every area is at least 5 wide to 2 high.
  size.height = std::min(size.scaled_height,
                         std::max(static_cast<std::uint32_t>(box_height), size.width * 2 / 5));
  return size;
}

Result<Picture> fit_news_picture(const std::string& url, const Picture& fetched,
                                 const PictureFit& fit, std::uint64_t max_pixels) {
  auto header = read_picture_size(fetched.bytes);
  if (!header || !*header) return Err(cannot_decode(url));
  TRY_ASSIGN(Pixbuf decoded, decode_first_frame(url, fetched.bytes, (*header)->format, max_pixels));

  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(decoded.get()));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(decoded.get()));
  const FittedSize size = fitted_size(width, height, fit);
  // The centre that is kept, in the decoded picture's pixels, scaled alone.
  auto kept = [](std::uint32_t part, std::uint32_t scaled, std::uint32_t whole) {
    return std::clamp<std::uint32_t>(
        static_cast<std::uint32_t>(std::lround(double(part) * whole / scaled)), 1, whole);
  };
  const std::uint32_t kept_width = kept(size.width, size.scaled_width, width);
  const std::uint32_t kept_height = kept(size.height, size.scaled_height, height);
  Pixbuf centre(gdk_pixbuf_new_subpixbuf(decoded.get(), int((width - kept_width) / 2),
                                         int((height - kept_height) / 2), int(kept_width),
                                         int(kept_height)));
  if (!centre) return Err(cannot_decode(url));
  Pixbuf fitted = kept_width == size.width && kept_height == size.height
                      ? std::move(centre)
                      : Pixbuf(gdk_pixbuf_scale_simple(centre.get(), int(size.width),
                                                       int(size.height), GDK_INTERP_BILINEAR));
  if (!fitted) return Err(cannot_decode(url));

  gchar* written = nullptr;
  gsize written_size = 0;
  const bool opaque = is_opaque(fitted.get());
  gboolean saved =
      opaque ? gdk_pixbuf_save_to_buffer(fitted.get(), &written, &written_size, "jpeg", nullptr,
                                         "quality", kJpegQuality, nullptr)
             : gdk_pixbuf_save_to_buffer(fitted.get(), &written, &written_size, "png", nullptr,
                                         "compression", kPngCompression, nullptr);
  if (saved == FALSE) return Err(cannot_decode(url));
  Picture picture{opaque ? "image/jpeg" : "image/png", std::string(written, written_size)};
  g_free(written);
  return picture;
}

}  // namespace tolmo::host
