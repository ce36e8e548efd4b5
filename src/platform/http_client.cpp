// SPDX-License-Identifier: MIT
#include "platform/http_client.h"

namespace tolmo::platform {

// Wraps the two handlers in one BodyOpener for the virtual overload; the lambda borrows them by
// reference, so they must outlive the transfer.
Result<HttpResponseHead> HttpClient::stream(const HttpRequest& request,
                                            const TransferLimits& limits,
                                            const HeadHandler& on_head,
                                            const ChunkHandler& on_chunk) {
  return stream(request, limits,
                [&](const HttpResponseHead& head) -> Result<std::optional<ChunkHandler>> {
                  TRY_ASSIGN(bool wanted, on_head(head));
                  if (!wanted) return std::nullopt;
                  return on_chunk;
                });
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const TransferLimits& limits,
                                      std::size_t max_body_bytes) {
  HttpResponse response;
  auto head = stream(
      request, limits, [](const HttpResponseHead&) -> Result<bool> { return true; },
      [&](std::string_view chunk) -> Result<void> {
        // The body never grows past the limit, so this subtraction cannot wrap: with a limit of 10
        // and 8 bytes held, a chunk of 3 exceeds the remaining 2 and fails before anything is
        // appended.
        if (chunk.size() > max_body_bytes - response.body.size()) return Err(kDecodeErrorText);
        response.body.append(chunk);
        return {};
      });
  // A failed transfer returns only the error; the part of the body already collected is dropped.
  if (!head) return Err(head.error());
  response.head = *head;
  return response;
}

}  // namespace tolmo::platform
