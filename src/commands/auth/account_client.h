// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::auth {

// The account service client: sign-in, session checks, sign-out and
// launcher tokens, each one POST to the base URL followed by its path.
//
// Answers are judged by their JSON body alone, never by the HTTP status.
// Each call performs one exchange through `http` (whose every request is a
// fresh connection) and keeps nothing; all of them may run on any thread at
// once. Failures are the texts the page shows as they come:
//   "Network error: " + the client failure text     the request was not sent
//                                                    or no answer arrived
//   the client failure text alone                   the answer was unreadable
//                                                    or not JSON
// plus the per-call texts below.

// The session record: the service's token and the name shown to the user.
struct SessionResult {
  std::string token;
  std::string username;
};

// {"token":…,"username":…} in that key order.
Json to_json(const SessionResult& session);

// Signs in. An empty email or password is refused before any traffic with
// "Email and password are required."; an answer with a string `token` signs
// in (username = the email exactly as given); else its string `error` is the
// failure; else "Sign in failed.". A token holding a control character other
// than the tab could never be sent in a header and counts as absent.
Result<SessionResult> sign_in(platform::HttpClient& http, const std::string& base_url,
                              const std::string& email, const std::string& password);

// Succeeds when the service answers `valid` true, and also when the service
// cannot be reached or its answer cannot be read: only an answer refuses a
// session, with "Session invalid or expired.". An empty token fails with
// "No session." before any traffic, and a token that cannot be sent (see
// sign_in) with "Session invalid or expired.".
Result<void> validate_session(platform::HttpClient& http, const std::string& base_url,
                              const std::string& token);

// Tells the service to end the session, also for an empty token; waits for
// the answer's head at most (the body is never read) and ignores the outcome.
void sign_out(platform::HttpClient& http, const std::string& base_url, const std::string& token);

// A one-shot token for starting the game: the answer's string `token`; else
// its string `error` as the failure; else "Failed to get launcher token.".
Result<std::string> request_launcher_token(platform::HttpClient& http, const std::string& base_url,
                                           const std::string& session_token);

}  // namespace tolmo::auth
