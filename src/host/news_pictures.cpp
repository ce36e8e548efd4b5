// SPDX-License-Identifier: MIT
#include "host/news_pictures.h"

#include "host/page_assets.h"
#include "host/picture_header.h"

namespace tolmo::host {
namespace {

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kHttps[i]) return false;
  }
  return true;
}

}  // namespace

// Walks the query one parameter at a time; the first one starting with "url=" wins and later ones
// are not looked at.
std::optional<std::string> news_picture_source(std::string_view request_uri) {
  auto query_at = request_uri.find('?');
  if (query_at == std::string_view::npos) return std::nullopt;
  std::string_view query = request_uri.substr(query_at + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view parameter = query.substr(0, query.find('&'));
    // The extra 1 drops the '&'. The last parameter has none: for "a=1" the minimum of 3 and 4
    // removes just 3, which empties the query and ends the loop.
    query.remove_prefix(std::min(query.size(), parameter.size() + 1));
    if (parameter.starts_with("url=")) return percent_decode(parameter.substr(4));
  }
  return std::nullopt;
}

Result<Picture> fetch_news_picture(platform::HttpClient& http, const std::string& url,
                                   const PictureLimits& limits,
                                   const std::function<void()>& on_bytes) {
  if (!starts_with_https(url)) return Err("news pictures are fetched over https only: " + url);
  const auto started = std::chrono::steady_clock::now();
  const std::string too_slow = "the picture at " + url + " took longer than " +
                               std::to_string(limits.time_limit.count()) + " s";
  auto out_of_time = [&] {
    return std::chrono::steady_clock::now() - started >= limits.time_limit;
  };
  const std::string too_large =
      "the picture at " + url + " has more than " + std::to_string(limits.max_bytes) + " bytes";
  std::string body;
  // Stays empty until enough of the header has arrived to tell the picture's size.
  std::optional<PictureSize> size;
  // Once the header is in: the bytes are a picture, and not too large a one.
  auto read_size = [&]() -> Result<void> {
    TRY_ASSIGN(size, read_picture_size(body));
    // Widened to 64 bits before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and pass
    // the limit.
    if (size && std::uint64_t{size->width} * size->height > limits.max_pixels) {
      return Err("the picture at " + url + " has " + std::to_string(size->width) + " x " +
                 std::to_string(size->height) + " pixels, more than " +
                 std::to_string(limits.max_pixels));
    }
    return {};
  };

  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "image/png,image/jpeg,image/gif,image/webp"}};
  platform::TransferLimits transfer;
  transfer.connect_timeout_seconds = limits.connect_timeout_seconds;
  transfer.low_speed_bytes_per_second = 1;
  transfer.low_speed_seconds = limits.stall_seconds;
  // The client ends the transfer at the limit even while no byte comes.
  transfer.total_seconds = static_cast<long>(limits.time_limit.count());
  auto head = http.stream(
      request, transfer,
      [&](const platform::HttpResponseHead& head) -> Result<bool> {
        if (head.status < 200 || head.status > 299) {
          return Err("HTTP " + std::to_string(head.status) + " " +
                     std::string(platform::reason_phrase(head.status)) + " fetching " + url);
        }
        // A declared length is optional, so this only refuses early; the chunk handler still
        // counts what really arrives.
        if (head.content_length && *head.content_length > limits.max_bytes) return Err(too_large);
        return true;
      },
      [&](std::string_view chunk) -> Result<void> {
        // The body never grows past max_bytes, so the subtraction cannot wrap. With a limit of
        // 2097152 and 2097000 bytes held, a chunk of 152 fits and one of 153 is refused.
        if (chunk.size() > limits.max_bytes - body.size()) return Err(too_large);
        if (out_of_time()) return Err(too_slow);
        if (on_bytes) on_bytes();
        body.append(chunk);
        // Reads from the start of the whole body each time, since a header may be split over
        // several chunks, and stops once the size is known.
        if (!size) TRY(read_size());
        return {};
      });
  // Any failure after the limit has passed is reported as slowness, whatever error the client
  // gave.
  if (!head) return Err(out_of_time() ? too_slow : head.error());
  // Covers a body that ended before its size was known, an empty one included.
  if (!size) TRY(read_size());
  if (!size) return Err("the picture at " + url + " is not a PNG, JPEG, GIF or WebP picture");
  return Picture{std::string(media_type_of(size->format)), std::move(body)};
}

}  // namespace tolmo::host
