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
#include "platform/rooted_folder.h"

namespace tolmo::updater {

// One span of an archive on the content host, fetched by a range request
// ("Range: bytes=FIRST-LAST") into a file of its own. A host that answers
// with the whole archive (200) instead has it written to another file, to
// the end, so that every span wanted of it can be read from there. Blocking;
// any thread.
struct RangeRequest {
  std::string url;
  std::uint64_t first = 0;
  std::uint64_t length = 1;  // at least one byte
  // The launcher's own folder the answer goes to, and the names in it: a
  // link at either name is replaced, never followed.
  const platform::RootedFolder* folder = nullptr;
  std::string part;   // where the span goes
  std::string whole;  // where a whole archive goes
  // What a whole archive may hold: at least `whole_at_least` bytes (the
  // entries known to lie in it end there), at most `whole_at_most` when
  // that is known. A declared length outside these, or a body that runs
  // past the most, is refused with other_bytes_text(), and a body that
  // declares no length when the most is not known, with
  // unbounded_whole_text(); what is to come must fit the folder's free
  // space (as the declared length, else the most, says) before anything is
  // written.
  std::uint64_t whole_at_least = 0;
  std::optional<std::uint64_t> whole_at_most = {};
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

// The file written is created in place under `part` (or `whole`); a
// failure may leave part of it.
RangeOutcome fetch_range(platform::HttpClient& client, const platform::TransferLimits& limits,
                         const RangeRequest& request);

// "The content host answered a range request for URL with other bytes".
std::string other_bytes_text(const std::string& url);
std::string unbounded_whole_text(const std::string& url);

}  // namespace tolmo::updater
