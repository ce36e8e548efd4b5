// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/command_table.h"

namespace tolmo::host {

// One call from the page as its bridge script sends it:
// {"cmd": NAME, "payload": VALUE} or {"cmd": NAME, "bytes": true}.
struct PageCall {
  std::string name;
  bridge::CallPayload payload;
};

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
