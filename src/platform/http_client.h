// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // none: no body is sent
};

struct HttpResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // as the response declares it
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
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Called once the status and headers are in. Returning an error aborts the
  // transfer with that text; returning false stops before the body is read.
  using HeadHandler = std::function<Result<bool>(const HttpResponseHead&)>;
  // Called for each body chunk as it arrives; an error aborts with that text.
  using ChunkHandler = std::function<Result<void>(std::string_view)>;

  virtual Result<HttpResponseHead> stream(const HttpRequest& request, const TransferLimits& limits,
                                          const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk) = 0;

  // Sends the request and reads the whole body into memory.
  Result<HttpResponse> send(const HttpRequest& request, const TransferLimits& limits = {});
};

}  // namespace tolmo::platform
