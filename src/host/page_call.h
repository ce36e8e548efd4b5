// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/command_table.h"

namespace tolmo::host {

// One call from the page as its bridge script sends it:
// {"cmd": NAME, "payload": VALUE} or {"cmd": NAME, "bytes": true}, with
// "page": the random name that each page load gives itself, so that events
// can be addressed to the page that listens for them and to no later one.
struct PageCall {
  std::string name;
  bridge::CallPayload payload;
  std::string page;  // empty when absent or not a page name
};

// The page's only origin. The window navigates nowhere else and answers
// calls from nowhere else: another host under the same scheme would get a
// working bridge with storage of its own.
inline constexpr std::string_view kPageOrigin = "tolmo://localhost";

// Whether `url` lies in kPageOrigin (no other host, port or user part).
bool is_page_address(std::string_view url);

// Letters and digits, 1 to 64 of them.
bool is_valid_page_name(std::string_view name);

// No call the page makes comes near this; a bigger message is refused
// before it is read, so it can neither hold the main thread nor take memory.
inline constexpr std::size_t kMaxPageCallBytes = 1024 * 1024;

// Reads a call message; fails with "malformed page call" for anything else,
// nesting deeper than the JSON reader's bound included, and with "page call
// too large" for a message over `max_bytes`.
Result<PageCall> parse_page_call(std::string_view message,
                                 std::size_t max_bytes = kMaxPageCallBytes);

// The answer to a call as the bridge script reads it: {"ok":VALUE} or
// {"error":TEXT}. Invalid UTF-8 in texts is replaced, never fatal.
std::string page_answer(const Result<Json>& outcome);

}  // namespace tolmo::host
