// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolmo::platform {

// The HTTPS client seam. Every request uses a fresh connection with no
// shared cookie or connection state. Errors are the client failure texts:
// "error sending request for url (URL)", "builder error", ...

// The request could not be formed (bad URL, a header value holding a line
// break, ...); nothing was sent.
inline constexpr const char* kBuilderErrorText = "builder error";
// The answer arrived but its body could not be read or parsed as expected.
inline constexpr const char* kDecodeErrorText = "error decoding response body";
// Name resolution, connection, TLS or transfer failed.
inline std::string sending_error_text(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

// The request's stop token was triggered: the transfer was ended, its
// connection closed, at the caller's wish.
inline constexpr const char* kTransferStoppedText = "transfer stopped";
// A request over https whose host redirected it to plain http, which no
// request follows.
inline std::string redirected_to_http_text(const std::string& url) {
  return "The host of " + url + " redirected the request to plain http, which is refused";
}

// A body read whole into memory stops at this size by default: far above
// any answer this program reads that way, far below what would hurt. A
// longer body fails the read with kDecodeErrorText.
inline constexpr std::size_t kMaxBodyInMemoryBytes = std::size_t{32} << 20;

// Whether `value` can go out as a header's value as it stands: none of its
// bytes is a control character but the tab. A line break would end the
// header early and let the rest pass for a header of its own; the other
// controls are refused by servers or dropped on the way.
bool is_sendable_header_value(std::string_view value);

// Seconds since 1970 of an HTTP date (the IMF-fixdate that senders write,
// and the older forms a recipient still reads); none when `text` is not a
// date. libcurl's date parser.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The standard reason phrase of an HTTP status ("Not Found" for 404), or
// "<unknown status code>" for a status without one.
std::string_view reason_phrase(int status);

// The failure text of an answer whose status a caller does not take:
// "HTTP 404 Not Found fetching URL"; a status without a standard reason
// phrase reads "HTTP 599 <unknown status code> fetching URL".
std::string http_status_error_text(int status, const std::string& url);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // none: no body is sent
  // Ends the transfer from any thread: stream() stops waiting on the network
  // or a transfer budget at once (or once a handler in progress returns),
  // closes the connection and returns kTransferStoppedText. No handler is
  // called after the request is seen.
  std::stop_token stop = {};
};

struct HttpResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // as the response declares it
  // Every header line of the final answer, in the order received, names as
  // sent and values without surrounding blanks.
  std::vector<HttpHeader> headers;

  // The value of the first header called `name` (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// Per-request transfer limits; the defaults set none.
struct TransferLimits {
  long connect_timeout_seconds = 0;  // 0: none
  long low_speed_bytes_per_second = 0;
  long low_speed_seconds = 0;
  // The whole transfer, held even while no byte arrives; 0: none.
  long total_seconds = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Takes each body chunk as it arrives; an error aborts with that text.
  using ChunkHandler = std::function<Result<void>(std::string_view)>;
  // Called once the head of the final answer is in (never for an interim
  // answer or a redirect that is followed). Returns where the body goes, or
  // none to stop before the body is read; an error aborts with that text.
  // The body only ever reaches the handler returned here, so nothing can be
  // written before the head has been accepted.
  using BodyOpener = std::function<Result<std::optional<ChunkHandler>>(const HttpResponseHead&)>;

  virtual Result<HttpResponseHead> stream(const HttpRequest& request, const TransferLimits& limits,
                                          const BodyOpener& open_body) = 0;

  // The same for callers whose body handler exists before the head: true
  // from `on_head` reads the body into `on_chunk`, false stops before it.
  using HeadHandler = std::function<Result<bool>(const HttpResponseHead&)>;
  Result<HttpResponseHead> stream(const HttpRequest& request, const TransferLimits& limits,
                                  const HeadHandler& on_head, const ChunkHandler& on_chunk);

  // Sends the request and reads the whole body into memory, at most
  // `max_body_bytes` of it (beyond: kDecodeErrorText).
  Result<HttpResponse> send(const HttpRequest& request, const TransferLimits& limits = {},
                            std::size_t max_body_bytes = kMaxBodyInMemoryBytes);
};

}  // namespace tolmo::platform
