// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::auth {

// The bodies of the page commands `login`, `validate_session` and `logout`,
// over the account client. Arguments arrive already checked by the bridge.
// Run on worker pool threads; any number may run at once.

// `args` is the LoginArgs object; resolves with the SessionResult record.
Result<Json> login_command(platform::HttpClient& http, const std::string& base_url,
                           const Json& args);

// Resolves with null (also when the service cannot be reached).
Result<Json> validate_session_command(platform::HttpClient& http, const std::string& base_url,
                                      const std::string& token);

// Always resolves with null.
Result<Json> logout_command(platform::HttpClient& http, const std::string& base_url,
                            const std::string& token);

}  // namespace tolmo::auth
