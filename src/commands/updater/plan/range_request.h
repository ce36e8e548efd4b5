// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// One single-range GET to a content host, as the update by entries sends
// them: "Range: bytes=FIRST-LAST" (or "bytes=-N", the last N bytes) with
// "Accept-Encoding: identity", never a multi-range request, which common
// hosts answer with the whole file or 416.
//
// A range is served only by a 206 whose Content-Range names exactly the
// bytes asked for (for a suffix: the end of the file) with a known total,
// and whose body is exactly that long. Anything else that a host which
// serves the file but not that range may answer (200, 206 with another
// range, 416, a body of another length) is "not served": the caller takes
// the archive whole. Other statuses fail with
// platform::http_status_error_text(), transfers with the client's text;
// `stop` ends the request at once with platform::kTransferStoppedText.
//
// Blocking; any thread.

struct RangeSpec {
  // Explicit: bytes first..last (inclusive). Suffix: the last `last` bytes.
  enum class Kind { Explicit, Suffix };
  Kind kind = Kind::Explicit;
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  static RangeSpec bytes(std::uint64_t first, std::uint64_t last) {
    return {Kind::Explicit, first, last};
  }
  static RangeSpec suffix(std::uint64_t length) { return {Kind::Suffix, 0, length}; }
  std::string header_value() const;
};

struct RangeReply {
  bool served = false;
  // Served: the bytes the body held, and the file's length.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  // Not served with a 200: the length it declared, when it did.
  std::optional<std::uint64_t> whole_length;
};

// Sends the request; the body of a served range goes to `on_bytes` as it
// arrives (a failure there ends the request with its text). The body of an
// answer that does not serve the range is not read.
using RangeBytes = std::function<Result<void>(std::string_view)>;
Result<RangeReply> fetch_range(platform::HttpClient& client, const std::string& url,
                               const RangeSpec& range, const platform::TransferLimits& limits,
                               const std::stop_token& stop, const RangeBytes& on_bytes);

}  // namespace tolmo::updater
