// SPDX-License-Identifier: MIT
#include "commands/auth/account_commands.h"

#include "commands/auth/account_client.h"

namespace tolmo::auth {

// Fits the account client to the result form of command bodies: a session becomes a JSON record, a
// success without a value becomes null, and a client error is passed on unchanged.
Result<Json> login_command(platform::HttpClient& http, const std::string& base_url,
                           const Json& args) {
  // at() throws for an absent member, so `args` must have passed the record check first.
  TRY_ASSIGN(SessionResult session, sign_in(http, base_url, args.at("email").get<std::string>(),
                                            args.at("password").get<std::string>()));
  return to_json(session);
}

Result<Json> validate_session_command(platform::HttpClient& http, const std::string& base_url,
                                      const std::string& token) {
  TRY(validate_session(http, base_url, token));
  return Json(nullptr);
}

Result<Json> logout_command(platform::HttpClient& http, const std::string& base_url,
                            const std::string& token) {
  // sign_out returns nothing, so its outcome cannot change the answer.
  sign_out(http, base_url, token);
  return Json(nullptr);
}

}  // namespace tolmo::auth
