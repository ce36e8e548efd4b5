// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/auth/account_client.h"

namespace tolmo::auth {

// The session record as stored in the key chain: compact JSON, `token`
// then `username`.
std::string write_session_record(const SessionResult& session);

// Reads a stored record strictly: one JSON object holding the string
// members `token` and `username` in any order (other members are skipped,
// white space between elements is allowed), followed by nothing but white
// space. The text must be valid UTF-8 (checked before). Any fault fails with
// what is wrong and where, for example
//   "missing field `username` at line 1 column 15"
//   "duplicate field `token` at line 1 column 26"
//   "invalid type: integer `5`, expected a string at line 1 column 10"
//   "trailing characters at line 1 column 32"
//   "expected `,` or `}` at line 2 column 1"
// Pure; callable from any thread.
Result<SessionResult> read_session_record(std::string_view text);

}  // namespace tolmo::auth
