// SPDX-License-Identifier: MIT
#pragma once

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

// Reads a call message; fails with "malformed page call" for anything else.
Result<PageCall> parse_page_call(std::string_view message);

// The answer to a call as the bridge script reads it: {"ok":VALUE} or
// {"error":TEXT}. Invalid UTF-8 in texts is replaced, never fatal.
std::string page_answer(const Result<Json>& outcome);

}  // namespace tolmo::host
