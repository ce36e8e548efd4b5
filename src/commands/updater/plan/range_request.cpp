// SPDX-License-Identifier: MIT
#include "commands/updater/plan/range_request.h"

#include <algorithm>

#include "commands/updater/transfer/resume_record.h"

namespace tolmo::updater {

// Turns a byte range into one GET and judges from the response head whether the answer is that
// range. The head callback either declines the body, leaving `served` false, or fills the reply
// and returns a handler that counts each chunk before passing it on. The count is held against the
// promised length during and after the transfer. Bytes already given to `on_bytes` are not taken
// back when the length turns out wrong, so callers must look at `served` before using them.
std::string RangeSpec::header_value() const {
  if (kind == Kind::Suffix) return "bytes=-" + std::to_string(last);
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

Result<RangeReply> fetch_range(platform::HttpClient& client, const std::string& url,
                               const RangeSpec& range, const platform::TransferLimits& limits,
                               const std::stop_token& stop, const RangeBytes& on_bytes) {
  platform::HttpRequest request;
  request.url = url;
  request.stop = stop;
  request.headers.push_back({"Range", range.header_value()});
  request.headers.push_back({"Accept-Encoding", "identity"});
  RangeReply reply;
  std::uint64_t received = 0;
  bool too_long = false;
  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    if (head.status == 200) {
      reply.whole_length = head.content_length;
      return std::nullopt;
    }
    if (head.status == 416) return std::nullopt;
    if (head.status != 206) return Err(platform::http_status_error_text(head.status, url));
    auto value = head.header("content-range");
    std::optional<ContentRange> answered = value ? parse_content_range(*value) : std::nullopt;
    if (!answered || !answered->complete) return std::nullopt;
    const std::uint64_t total = *answered->complete;
    // A suffix longer than the file is answered with the whole file, hence the min: for the last
    // 16384 bytes of a 10000-byte file, 0-9999/10000 passes, as 10000 - 0 equals min(16384,
    // 10000).
    const bool asked =
        range.kind == RangeSpec::Kind::Explicit
            ? answered->first == range.first && answered->last == range.last
            : answered->last + 1 == total && total - answered->first == std::min(range.last, total);
    if (!asked) return std::nullopt;
    if (head.content_length && *head.content_length != answered->last - answered->first + 1) {
      return std::nullopt;
    }
    reply.first = answered->first;
    reply.last = answered->last;
    reply.total = total;
    reply.served = true;
    const std::uint64_t length = answered->last - answered->first + 1;
    return platform::HttpClient::ChunkHandler([&, length](std::string_view chunk) -> Result<void> {
      // `received` never exceeds `length`, so the subtraction cannot wrap. The flag tells this
      // error apart from a real transfer failure: it is tested before `head`, which turns an
      // overlong body into "not served" rather than an error.
      if (chunk.size() > length - received) {
        too_long = true;
        return Err(std::string("range answer too long"));
      }
      received += chunk.size();
      return on_bytes(chunk);
    });
  };
  Result<platform::HttpResponseHead> head = client.stream(request, limits, open_body);
  if (too_long) return RangeReply{};
  if (!head) return Err(head.error());
  if (reply.served && received != reply.last - reply.first + 1) return RangeReply{};
  return reply;
}

}  // namespace tolmo::updater
