// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/http_client.h"
#include "platform/transfer_budget.h"

namespace tolmo::platform {

// The HTTPS client over libcurl. Each stream() call builds a fresh easy
// handle and drops it at the end, so no connection, cookie, session ticket or
// DNS cache entry is shared between requests. TLS peers and host names are
// always verified against the system's store; a development build or a test
// may trust one extra CA file beside it. No time limit applies unless the
// request's TransferLimits set one. Redirects (http and https only) are
// followed, up to ten, but never from https to plain http: such a redirect
// fails the request with the sending text, nothing having been sent to the
// plain-http address.
//
// Callable from any number of threads at once; the callbacks run on the
// calling thread. Failures are the client failure texts:
//   "builder error"                          the request cannot be formed (bad
//                                            URL or method, a header holding
//                                            CR, LF or NUL, ...); nothing sent
//   "error sending request for url (URL)"    resolution, connection, TLS or
//                                            transfer failure, also while the
//                                            body streams
//   "transfer stopped"                       the request's stop token ended it
// or the text a BodyOpener or ChunkHandler returned.
//
// With a budget, the body reaches its ChunkHandler in slices paced by it
// (TransferBudget); without one, or while the budget sets no limit, in the
// pieces libcurl reads (up to 256 KiB), unpaced.
class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    std::string extra_ca_file;  // PEM file trusted beside the system store; empty: none
    // Every body this client receives draws from this budget (which must
    // outlive the client); none: bodies arrive as fast as they come.
    TransferBudget* budget = nullptr;
  };

  CurlHttpClient();
  explicit CurlHttpClient(Options options);

  Result<HttpResponseHead> stream(const HttpRequest& request, const TransferLimits& limits,
                                  const BodyOpener& open_body) override;
  using HttpClient::stream;

 private:
  Options m_options;
};

}  // namespace tolmo::platform
