// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::host {

// News pictures reach the page through the launcher, never straight from
// the news service: the page asks its own origin for
//   tolmo://localhost/news-picture?url=PERCENT-ENCODED-HTTPS-ADDRESS
// and the window host fetches the picture here, on a worker thread, within
// the bounds below, and answers with the picture decoded and written out
// again at the size the page draws it (host/picture_fit.h). So the page's
// policy can refuse every picture from elsewhere, no request of the page
// leaves over plain http, and the web view only ever decodes still
// pictures of our own making, no larger than it shows them.
inline constexpr std::string_view kNewsPicturePath = "/news-picture";

// What one picture may cost.
struct PictureLimits {
  // Bytes fetched; a longer body (or a declared longer one) is refused.
  // The window holds the bytes of at most 16 fetches at once.
  std::size_t max_bytes = std::size_t{2} << 20;
  // Pixels decoded (width × height from the header, and held to by the
  // decoder): 2048 × 2048, more than the largest picture area of the
  // window needs at twice its scale.
  std::uint64_t max_pixels = std::uint64_t{2048} * 2048;
  // The whole fetch (held while nothing arrives too), and how long it may
  // stall without a byte.
  std::chrono::seconds time_limit{30};
  long connect_timeout_seconds = 10;
  long stall_seconds = 15;
};

struct Picture {
  std::string media_type;  // from the bytes, not from the answer's headers
  std::string bytes;
};

// The source address in the address of a page request for a picture (the
// value of its "url" parameter, percent-decoded), or none.
std::optional<std::string> news_picture_source(std::string_view request_uri);

// Fetches the picture at `url` (https only; a redirect to plain http is not
// followed) and checks it as it arrives: a status outside 2xx, more than
// `max_bytes`, bytes that are not a PNG, JPEG, GIF or WebP picture, or a
// header naming more than `max_pixels` pixels end the fetch at once with a
// text saying so, as does the time limit. `on_bytes`, if any, runs each
// time bytes arrive. Any thread (it blocks for the fetch).
Result<Picture> fetch_news_picture(platform::HttpClient& http, const std::string& url,
                                   const PictureLimits& limits = {},
                                   const std::function<void()>& on_bytes = {});

}  // namespace tolmo::host
