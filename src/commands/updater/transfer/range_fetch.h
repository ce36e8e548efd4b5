// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// One span of an archive on the content host, fetched by a range request
// ("Range: bytes=FIRST-LAST") into a file of its own. A host that answers
// with the whole archive (200) instead has it written to another file, to
// the end, so that every span wanted of it can be read from there. Blocking;
// any thread.
struct RangeRequest {
  std::string url;
  std::uint64_t first = 0;
  std::uint64_t length = 1;     // at least one byte
  std::filesystem::path part;   // where the span goes
  std::filesystem::path whole;  // where a whole archive goes
  // Told of a 200 answer, with its declared length, before its body.
  std::function<void(std::optional<std::uint64_t> length)> whole_answer = {};
  // Told of each piece of the body once it is written.
  std::function<void(std::size_t bytes)> received = {};
};

enum class RangeAnswer { Range, Whole };

struct RangeOutcome {
  // Which file holds the answer, or why there is none: the client failure
  // text (platform::sending_error_text() when no head came), the text of
  // platform::http_status_error_text() for a status other than 206 or 200,
  // the system error text of a write, or other_bytes_text() for a 206 of
  // another range or a body of another length.
  Result<RangeAnswer> answer = RangeAnswer::Range;
  // The host does not serve the archive at all (404 or 410).
  bool archive_missing = false;
};

// The file written is created in place under `part` (or `whole`), its
// folder made first; a failure may leave part of it.
RangeOutcome fetch_range(platform::HttpClient& client, const platform::TransferLimits& limits,
                         const RangeRequest& request);

// "The content host answered a range request for URL with other bytes".
std::string other_bytes_text(const std::string& url);

}  // namespace tolmo::updater
