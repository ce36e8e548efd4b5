// SPDX-License-Identifier: MIT
// tolmo-bench-repair INSTALL_DIR CONTENT_URL [CONTENT_PUBKEY]
//
// Runs repair_install on an install directory, as the command does, through
// an HTTP client that counts the body bytes every answer brings, and prints
// one JSON line: {"bytes":N,"requests":N,"repaired":N,"seconds":S} (or
// {"error":TEXT} and exit status 1).
#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/worker_pool.h"
#include "commands/updater/repair_install.h"
#include "platform/curl_http_client.h"

namespace {

// Passes each request on to a CurlHttpClient and counts on the way. The counters are plain
// integers with no lock, and main reads them only after the repair command has returned.
class CountingClient final : public tolmo::platform::HttpClient {
 public:
  using HttpClient::stream;
  tolmo::Result<tolmo::platform::HttpResponseHead> stream(
      const tolmo::platform::HttpRequest& request, const tolmo::platform::TransferLimits& limits,
      const BodyOpener& open_body) override {
    // Counted before the transfer starts, so a request that then fails is included.
    ++requests;
    return m_inner.stream(request, limits,
                          [&](const tolmo::platform::HttpResponseHead& head)
                              -> tolmo::Result<std::optional<ChunkHandler>> {
                            auto handler = open_body(head);
                            // An error from the opener, or an answer it wants no body for, goes
                            // back unchanged. There is no handler to wrap, so such an answer adds
                            // nothing to the bytes.
                            if (!handler || !*handler) return handler;
                            return std::optional<ChunkHandler>(
                                [this, inner = std::move(**handler)](std::string_view chunk) {
                                  // Added before the inner handler runs, so a chunk it rejects
                                  // still counts as received.
                                  bytes += chunk.size();
                                  return inner(chunk);
                                });
                          });
  }
  std::uint64_t bytes = 0;
  std::uint64_t requests = 0;

 private:
  tolmo::platform::CurlHttpClient m_inner;
};

// Drops each event but reports success, so the command never sees a failed emit.
class NoSink final : public tolmo::bridge::EventSink {
 public:
  tolmo::Result<void> emit(std::string_view, const tolmo::Json&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: tolmo-bench-repair INSTALL_DIR CONTENT_URL [CONTENT_PUBKEY]\n");
    return 2;
  }
  CountingClient client;
  NoSink events;
  tolmo::WorkerPool blocking("bench", 0, 1);
  tolmo::updater::DownloadContext context{client, argv[2], events, blocking};
  // Without the third argument the context keeps its default key setting.
  if (argc == 4) context.content_pubkey = argv[3];
  // The client and the pool are built before the clock starts, so the seconds cover the command
  // alone.
  auto start = std::chrono::steady_clock::now();
  auto repaired = tolmo::updater::repair_install_command(context, argv[1]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!repaired) {
    std::printf("%s\n", tolmo::Json{{"error", repaired.error()}}.dump().c_str());
    return 1;
  }
  tolmo::Json line = tolmo::Json::object();
  line["bytes"] = client.bytes;
  line["requests"] = client.requests;
  // Only the length of the result's "repaired" list is printed, not its entries.
  line["repaired"] = (*repaired)["repaired"].size();
  line["seconds"] = took.count();
  std::printf("%s\n", line.dump().c_str());
  return 0;
}
