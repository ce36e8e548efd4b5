// SPDX-License-Identifier: MIT
#include "commands/auth/account_commands.h"

#include <gtest/gtest.h>

#include "commands/auth/account_client.h"
#include "platform/curl_http_client.h"
#include "test_servers.h"

namespace tolmo::auth {
namespace {

using testing::ScriptedServer;

// What the scripted service answers: a status and a raw body. Answers whose
// body is JSON are sent as application/json, the rest as text/html.
struct Answer {
  int status;
  std::string body;
};

// The expected outcome: a value (as JSON) or a rejection text.
struct Outcome {
  bool ok;
  Json value;
  std::string error;
};
Outcome resolves(Json value) { return {true, std::move(value), {}}; }
Outcome rejects(std::string text) { return {false, nullptr, std::move(text)}; }

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    http = std::make_unique<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server->ca_file()});
  }

  void script(const std::string& path, const Answer& answer) {
    bool json = !Json::parse(answer.body, nullptr, false).is_discarded();
    server->answer(path, {answer.status,
                          {{"Content-Type", json ? "application/json" : "text/html"}},
                          answer.body,
                          {},
                          false});
  }

  // The base URL of a service that cannot be reached.
  static std::string unreachable_url() {
    return "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  }

  static void expect_outcome(const Result<Json>& got, const Outcome& want,
                             const std::string& what) {
    if (want.ok) {
      ASSERT_TRUE(got) << what << ": rejected with " << got.error();
      EXPECT_EQ(got->dump(), want.value.dump()) << what;
    } else {
      ASSERT_FALSE(got) << what << ": resolved with " << got->dump();
      EXPECT_EQ(got.error(), want.error) << what;
    }
  }

  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<platform::CurlHttpClient> http;
};

// "ok: TEXT" or "error: TEXT", so that a mismatch reads well.
std::string describe(const Result<std::string>& result) {
  return result ? "ok: " + *result : "error: " + result.error();
}

Json login_args(const std::string& email, const std::string& password) {
  return Json{{"email", email}, {"password", password}};
}

TEST_F(AccountCommandsTest, LoginJudgesTheAnswerByItsBodyAlone) {
  const std::string email = " Player@Example.COM ";  // kept exactly, spaces and case
  const Json session = Json::parse(R"({"token":"t-1","username":" Player@Example.COM "})");
  struct Case {
    const char* what;
    Answer answer;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"token", {200, R"({"token":"t-1"})"}, resolves(session)},
      {"token with 401", {401, R"({"token":"t-1","error":"ignored"})"}, resolves(session)},
      {"empty token before error",
       {200, R"({"error":"Nope.","token":""})"},
       resolves(Json::parse(R"({"token":"","username":" Player@Example.COM "})"))},
      {"error with 200",
       {200, R"({"error":"Invalid email or password."})"},
       rejects("Invalid email or password.")},
      {"null token, error", {500, R"({"token":null,"error":"Down."})"}, rejects("Down.")},
      {"empty error", {401, R"({"error":""})"}, rejects("")},
      {"numeric error", {401, R"({"error":5})"}, rejects("Sign in failed.")},
      {"array", {200, "[]"}, rejects("Sign in failed.")},
      {"null", {200, "null"}, rejects("Sign in failed.")},
      {"HTML with 200",
       {200, "<html><body>Welcome</body></html>"},
       rejects("error decoding response body")},
      {"trailing text", {200, R"({"token":"t-1"} x)"}, rejects("error decoding response body")},
      {"empty body", {204, ""}, rejects("error decoding response body")},
      // A token that could never travel back in a header is no token.
      {"token with CR LF", {200, R"({"token":"a\r\nX-Injected: 1"})"}, rejects("Sign in failed.")},
      {"token with LF, error", {200, R"({"token":"a\nb","error":"Nope."})"}, rejects("Nope.")},
      {"token with NUL", {200, R"({"token":"a\u0000b"})"}, rejects("Sign in failed.")},
      {"token with DEL", {200, R"({"token":"a\u007F"})"}, rejects("Sign in failed.")},
      {"token with a tab",
       {200, R"({"token":"a\tb"})"},
       resolves(Json{{"token", "a\tb"}, {"username", email}})},
      {"token beyond ASCII",
       {200, R"({"token":"\u00E9\u2028"})"},
       resolves(Json{{"token", "\u00E9\u2028"}, {"username", email}})},
  };
  for (const auto& c : cases) {
    script("/auth/sign-in", c.answer);
    expect_outcome(login_command(*http, server->url(), login_args(email, "pass \"word\"")),
                   c.outcome, c.what);
  }

  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/auth/sign-in");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.body, R"({"email":" Player@Example.COM ","password":"pass \"word\""})");
  }
}

TEST_F(AccountCommandsTest, LoginFailuresWithoutAUsableAnswer) {
  // A body that breaks off after the head is unreadable: no prefix.
  server->answer("/auth/sign-in", {200, {}, R"({"tok)", {}, true});
  expect_outcome(login_command(*http, server->url(), login_args("a@b", "p")),
                 rejects("error decoding response body"), "cut body");

  std::string base = unreachable_url();
  expect_outcome(
      login_command(*http, base, login_args("a@b", "p")),
      rejects("Network error: error sending request for url (" + base + "/auth/sign-in)"),
      "unreachable");

  // A service whose certificate is not trusted is a send failure too.
  platform::CurlHttpClient untrusting;
  expect_outcome(
      login_command(untrusting, server->url(), login_args("a@b", "p")),
      rejects("Network error: error sending request for url (" + server->url() + "/auth/sign-in)"),
      "untrusted");
}

TEST_F(AccountCommandsTest, EndlessAnswersAreCutOffAsUndecodable) {
  // Blanks without end: valid JSON white space as far as it goes, and far
  // more of it than any answer of the service.
  for (const char* path : {"/auth/sign-in", "/auth/launcher-token", "/auth/validate-session"}) {
    server->answer(path, {200, {{"Content-Type", "application/json"}}, "", {}, false, true});
  }
  expect_outcome(login_command(*http, server->url(), login_args("a@b", "p")),
                 rejects("error decoding response body"), "sign-in");
  EXPECT_EQ(describe(request_launcher_token(*http, server->url(), "s")),
            "error: error decoding response body");
  expect_outcome(validate_session_command(*http, server->url(), "s"), resolves(nullptr),
                 "validate-session");
}

TEST_F(AccountCommandsTest, LoginRefusesEmptyCredentialsWithoutTraffic) {
  script("/auth/sign-in", {200, R"({"token":"t"})"});
  for (const auto& [email, password] :
       std::vector<std::pair<std::string, std::string>>{{"", "p"}, {"a@b", ""}, {"", ""}}) {
    expect_outcome(login_command(*http, server->url(), login_args(email, password)),
                   rejects("Email and password are required."),
                   "'" + email + "'/'" + password + "'");
  }
  EXPECT_TRUE(server->take_requests().empty());

  // One space is not empty.
  expect_outcome(login_command(*http, server->url(), login_args(" ", "p")),
                 resolves(Json::parse(R"({"token":"t","username":" "})")), "space");
  EXPECT_EQ(server->take_requests().size(), 1u);
}

TEST_F(AccountCommandsTest, ValidateSessionRefusesOnlyOnAnAnswer) {
  struct Case {
    const char* what;
    Answer answer;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"valid", {200, R"({"valid":true})"}, resolves(nullptr)},
      {"valid with more keys and 401", {401, R"({"user":"x","valid":true})"}, resolves(nullptr)},
      {"not valid", {200, R"({"valid":false})"}, rejects("Session invalid or expired.")},
      {"valid as a string", {200, R"({"valid":"true"})"}, rejects("Session invalid or expired.")},
      {"valid as a number", {200, R"({"valid":1})"}, rejects("Session invalid or expired.")},
      {"no valid", {200, R"({})"}, rejects("Session invalid or expired.")},
      {"array", {200, R"([true])"}, rejects("Session invalid or expired.")},
      {"HTML", {502, "<html>Bad gateway</html>"}, resolves(nullptr)},
  };
  for (const auto& c : cases) {
    script("/auth/validate-session", c.answer);
    expect_outcome(validate_session_command(*http, server->url(), "tok en"), c.outcome, c.what);
  }
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (const auto& request : seen) {
    EXPECT_EQ(request.path, "/auth/validate-session");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok en");
    EXPECT_EQ(request.body, "");
  }

  // An offline start keeps the saved session.
  expect_outcome(validate_session_command(*http, unreachable_url(), "tok"), resolves(nullptr),
                 "unreachable");
  expect_outcome(validate_session_command(*http, server->url(), ""), rejects("No session."),
                 "empty token");
  // A saved token that cannot be sent is refused, online or not, so that the
  // page drops the session instead of keeping it for ever.
  for (const std::string& base : {server->url(), unreachable_url()}) {
    for (const char* token : {"a\r\nX-Injected: 1", "a\n", "a\x01b"}) {
      expect_outcome(validate_session_command(*http, base, token),
                     rejects("Session invalid or expired."), base + " " + token);
    }
  }
  EXPECT_TRUE(server->take_requests().empty());
}

TEST_F(AccountCommandsTest, LogoutAlwaysResolvesAndSendsTheTokenAsGiven) {
  // The body is never read: an answer that would fail to arrive whole does no harm.
  server->answer("/auth/sign-out", {500, {}, "partial", {}, true});
  expect_outcome(logout_command(*http, server->url(), ""), resolves(nullptr), "empty token");
  expect_outcome(logout_command(*http, server->url(), "abc"), resolves(nullptr), "token");
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/auth/sign-out");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer abc");

  expect_outcome(logout_command(*http, unreachable_url(), "abc"), resolves(nullptr), "unreachable");
  expect_outcome(logout_command(*http, server->url(), "a\r\nX-Injected: 1"), resolves(nullptr),
                 "unformable header");
  EXPECT_TRUE(server->take_requests().empty());
}

TEST_F(AccountCommandsTest, LauncherTokenRequest) {
  struct Case {
    const char* what;
    Answer answer;
    Result<std::string> outcome;
  };
  const std::vector<Case> cases = {
      {"token", {200, R"({"token":"launch-1"})"}, std::string("launch-1")},
      {"empty token", {200, R"({"token":""})"}, std::string()},
      {"error", {401, R"({"error":"Session expired."})"}, Err("Session expired.")},
      {"neither", {200, R"({})"}, Err("Failed to get launcher token.")},
      {"numeric token, no error", {200, R"({"token":7})"}, Err("Failed to get launcher token.")},
      {"HTML", {200, "<html></html>"}, Err("error decoding response body")},
  };
  for (const auto& c : cases) {
    script("/auth/launcher-token", c.answer);
    EXPECT_EQ(describe(request_launcher_token(*http, server->url(), "session-1")),
              describe(c.outcome))
        << c.what;
  }
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].path, "/auth/launcher-token");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer session-1");

  // No early check of the session token.
  script("/auth/launcher-token", {200, R"({})"});
  EXPECT_EQ(describe(request_launcher_token(*http, server->url(), "")),
            "error: Failed to get launcher token.");
  seen = server->take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ");

  std::string base = unreachable_url();
  EXPECT_EQ(request_launcher_token(*http, base, "s"),
            Err("Network error: error sending request for url (" + base + "/auth/launcher-token)"));
  EXPECT_EQ(request_launcher_token(*http, server->url(), "s\nX-Injected: 1"),
            Err("Network error: builder error"));
  EXPECT_TRUE(server->take_requests().empty());
}

}  // namespace
}  // namespace tolmo::auth
