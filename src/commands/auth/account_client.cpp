// SPDX-License-Identifier: MIT
#include "commands/auth/account_client.h"

#include <optional>

#include "base/json_reader.h"

namespace tolmo::auth {
namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponseHead;

constexpr const char* kNetworkErrorPrefix = "Network error: ";

// Every answer read is a small JSON object; a body beyond this is no answer
// of the account service and is refused before it fills the memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// Why an exchange gave no JSON answer: the request never got one (send), or
// the answer that came could not be read or parsed (decode).
enum class FailureStage { Send, Decode };

struct ExchangeFailure {
  FailureStage stage;
  std::string text;  // the client failure text
};

HttpRequest post(const std::string& base_url, const std::string& path) {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + path;  // plain concatenation, as configured
  return request;
}

HttpRequest post_with_bearer(const std::string& base_url, const std::string& path,
                             const std::string& token) {
  HttpRequest request = post(base_url, path);
  request.headers.push_back({"Authorization", "Bearer " + token});
  return request;
}

// Sends the request and parses the whole body as one JSON value of any kind.
tl::expected<Json, ExchangeFailure> exchange_json(HttpClient& http, const HttpRequest& request) {
  bool answered = false;
  std::string body;
  auto head = http.stream(
      request, {},
      [&](const HttpResponseHead&) -> Result<bool> {
        answered = true;
        return true;
      },
      [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > kMaxAnswerBytes - body.size()) return Err(platform::kDecodeErrorText);
        body.append(chunk);
        return {};
      });
  if (!head) {
    // A transfer that broke after the head arrived failed while the body
    // was being read.
    if (answered)
      return tl::unexpected(ExchangeFailure{FailureStage::Decode, platform::kDecodeErrorText});
    return tl::unexpected(ExchangeFailure{FailureStage::Send, head.error()});
  }
  auto answer = read_json(body);
  if (!answer) {
    return tl::unexpected(ExchangeFailure{FailureStage::Decode, platform::kDecodeErrorText});
  }
  return std::move(*answer);
}

// Only the send failures of sign-in and launcher-token requests carry the prefix.
std::string failure_text(const ExchangeFailure& failure) {
  return failure.stage == FailureStage::Send ? kNetworkErrorPrefix + failure.text : failure.text;
}

// The member `key` when the answer is an object holding a string there.
std::optional<std::string> string_member(const Json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto member = answer.find(key);
  if (member == answer.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A token if the answer has one, else the service's error text, else `fallback`.
Result<std::string> token_or_error(const Json& answer, const char* fallback) {
  if (auto token = string_member(answer, "token")) return *token;
  if (auto error = string_member(answer, "error")) return Err(*error);
  return Err(fallback);
}

// A session token is sent after "Bearer " in a header. One holding a line
// break or another control character can never go out, so no later request
// of the session could be made.
bool can_send_session_token(const std::string& token) {
  return platform::is_sendable_header_value(token);
}

}  // namespace

Json to_json(const SessionResult& session) {
  Json record = Json::object();
  record["token"] = session.token;
  record["username"] = session.username;
  return record;
}

Result<SessionResult> sign_in(HttpClient& http, const std::string& base_url,
                              const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return Err("Email and password are required.");
  Json credentials = Json::object();
  credentials["email"] = email;
  credentials["password"] = password;
  HttpRequest request = post(base_url, "/auth/sign-in");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = credentials.dump(-1, ' ', false, Json::error_handler_t::replace);

  auto answer = exchange_json(http, request);
  if (!answer) return Err(failure_text(answer.error()));
  auto token = string_member(*answer, "token");
  // A token that could never be sent back counts as no token at all.
  if (token && can_send_session_token(*token)) return SessionResult{std::move(*token), email};
  if (auto error = string_member(*answer, "error")) return Err(*error);
  return Err("Sign in failed.");
}

Result<void> validate_session(HttpClient& http, const std::string& base_url,
                              const std::string& token) {
  if (token.empty()) return Err("No session.");
  // A stored token that cannot be sent is refused here: taken for an
  // unreachable service it would keep a session that no request can use.
  if (!can_send_session_token(token)) return Err("Session invalid or expired.");
  auto answer = exchange_json(http, post_with_bearer(base_url, "/auth/validate-session", token));
  // An unreachable or garbled service refuses nothing: the saved session stands.
  if (!answer) return {};
  if (answer->is_object()) {
    auto valid = answer->find("valid");
    if (valid != answer->end() && valid->is_boolean() && valid->get<bool>()) return {};
  }
  return Err("Session invalid or expired.");
}

void sign_out(HttpClient& http, const std::string& base_url, const std::string& token) {
  (void)http.stream(
      post_with_bearer(base_url, "/auth/sign-out", token), {},
      [](const HttpResponseHead&) -> Result<bool> { return false; },
      [](std::string_view) -> Result<void> { return {}; });
}

Result<std::string> request_launcher_token(HttpClient& http, const std::string& base_url,
                                           const std::string& session_token) {
  auto answer =
      exchange_json(http, post_with_bearer(base_url, "/auth/launcher-token", session_token));
  if (!answer) return Err(failure_text(answer.error()));
  return token_or_error(*answer, "Failed to get launcher token.");
}

}  // namespace tolmo::auth
