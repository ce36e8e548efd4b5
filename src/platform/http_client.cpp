// SPDX-License-Identifier: MIT
#include "platform/http_client.h"

namespace tolmo::platform {

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const TransferLimits& limits) {
  HttpResponse response;
  auto head = stream(
      request, limits, [](const HttpResponseHead&) -> Result<bool> { return true; },
      [&](std::string_view chunk) -> Result<void> {
        response.body.append(chunk);
        return {};
      });
  if (!head) return Err(head.error());
  response.head = *head;
  return response;
}

}  // namespace tolmo::platform
