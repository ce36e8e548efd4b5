// SPDX-License-Identifier: MIT
// The account and session commands end to end: tolmo-invoke processes
// against the demo services and a private key chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "invoke_runner.h"
#include "keyring_session.h"
#include "platform/http_client.h"
#include "test_servers.h"

namespace tolmo {
namespace {

using testing::DevServer;
using testing::InvokeRun;
using testing::KeyringSession;
using testing::run_invoke;

// Runs account, session, launch and key-chain commands as separate tolmo-invoke processes and
// compares the line that describe makes of a run. The fixture's invoke points a process at the
// demo services and the Secret Service key chain, so one call's effects reach the next through
// those and not through memory. The sign-in test passes the token from login to its later calls,
// which makes its steps depend on their order. The tests outside the fixture use scripted servers
// or a dead bus address, and check what was sent or how the failure reads.
std::string describe(const Result<InvokeRun>& run) {
  return run ? run->describe() : "tolmo-invoke did not run: " + run.error();
}

class InvokeSessionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so invoke can dereference services
  // without a check.
  void SetUp() override {
    auto session = KeyringSession::shared();
    ASSERT_TRUE(session) << session.error();
    auto started = DevServer::start();
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
  }

  Result<InvokeRun> invoke(const std::string& command, const Json& args) {
    return run_invoke({"--account-url", services->account_url(), "--ca-file", services->ca_file(),
                       "--keychain", "secret-service", command, args.dump()});
  }

  std::unique_ptr<DevServer> services;
};

TEST_F(InvokeSessionTest, DemoAccountSignInCheckAndSignOut) {
  Json wrong = {{"args", {{"email", "demo@tolmo.example"}, {"password", "wrong"}}}};
  EXPECT_EQ(describe(invoke("login", wrong)), "error: Invalid email or password.");

  Json right = {{"args", {{"email", "demo@tolmo.example"}, {"password", "tolmo-demo"}}}};
  auto login = invoke("login", right);
  ASSERT_TRUE(login) << login.error();
  ASSERT_TRUE(login->outcome.contains("ok")) << login->describe();
  const Json& session = login->outcome["ok"];
  // Exactly two keys, with token first: an extra field in the answer would fail here.
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session.begin().key(), "token");
  EXPECT_EQ(session["username"], "demo@tolmo.example");
  std::string token = session["token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(login->exit_status, 0);

  EXPECT_EQ(describe(invoke("validate_session", {{"token", token}})), "ok: null");

  // Launcher tokens: one for a live session, none once it has ended. A
  // silent program stands in for the game.
  testing::TempDir root;
  std::filesystem::path game = root.path() / "Tolmo.app" / "Contents" / "MacOS";
  std::filesystem::create_directories(game);
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before it is made executable and started.
  std::ofstream(game / "Tolmo") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(game / "Tolmo", std::filesystem::perms::owner_all);
  // TMPDIR decides where the launcher token file lands, which is why it is looked for directly
  // under root below.
  std::map<std::string, std::string> environment = {{"TMPDIR", root.path().string()}};
  auto launch = [&] {
    return describe(run_invoke(
        {"--account-url", services->account_url(), "--ca-file", services->ca_file(), "launch_game",
         Json{{"installDir", root.path().string()}, {"sessionToken", token}}.dump()},
        environment));
  };
  EXPECT_EQ(launch(), "ok: null");
  EXPECT_GT(std::filesystem::file_size(root.path() / "tolmo_launch.token"), 0u);

  EXPECT_EQ(describe(invoke("logout", {{"token", token}})), "ok: null");
  EXPECT_EQ(describe(invoke("validate_session", {{"token", token}})),
            "error: Session invalid or expired.");
  // The lambda sends the same token as before, so only the logout in between explains the
  // different answer.
  EXPECT_EQ(launch(), "error: Session invalid or expired.");
}

TEST_F(InvokeSessionTest, StoredSessionSurvivesTheProcess) {
  // The quote needs escaping in JSON and the other characters take several bytes in UTF-8. The
  // spaces and capitals in the name would show any trimming or case folding.
  const std::string token = "tök\"en \u2603";
  const std::string username = " Zoë@Example.org ";
  EXPECT_EQ(describe(invoke("store_token", {{"token", token}, {"username", username}})),
            "ok: null");
  auto loaded = invoke("load_token", Json::object());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->outcome.contains("ok")) << loaded->describe();
  EXPECT_EQ(loaded->outcome["ok"].dump(), Json({{"token", token}, {"username", username}}).dump());

  auto first = invoke("delete_token", Json::object());
  // Deleting when nothing is stored any more still answers ok, so a repeated sign-out is no error.
  auto second = invoke("delete_token", Json::object());
  EXPECT_EQ(describe(first), "ok: null");
  EXPECT_EQ(describe(second), "ok: null");
  EXPECT_EQ(describe(invoke("load_token", Json::object())), "ok: null");
}

TEST(InvokeArguments, LogoutWithoutAStringTokenSendsNothing) {
  auto started = testing::ScriptedServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  auto logout = [&](const std::string& args) {
    return describe(
        run_invoke({"--account-url", server.url(), "--ca-file", server.ca_file(), "logout", args}));
  };
  EXPECT_EQ(logout(R"({"token":null})"),
            "error: invalid args `token` for command `logout`: invalid type: null, expected a "
            "string");
  EXPECT_EQ(logout(R"({"token":5})"),
            "error: invalid args `token` for command `logout`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(logout(R"({})"),
            "error: invalid args `token` for command `logout`: command logout missing required "
            "key token");
  // The empty request list shows that the three refusals came from the argument check, before any
  // call to the server.
  EXPECT_TRUE(server.take_requests().empty());
}

TEST(InvokeLogin, ARedirectToPlainHttpSendsNoCredentials) {
  auto secure = testing::ScriptedServer::start();
  ASSERT_TRUE(secure) << secure.error();
  auto plain = testing::ScriptedServer::start(testing::ScriptedServer::Scheme::Plain);
  ASSERT_TRUE(plain) << plain.error();
  const std::string service = (*secure)->url();
  // Both statuses tell a client to repeat the same method and body at the new address, so
  // following one would post the password in clear text.
  for (int status : {307, 308}) {
    (*secure)->answer("/auth/sign-in",
                      {status, {{"Location", (*plain)->url() + "/auth/sign-in"}}, "", {}, false});
    (*plain)->answer_json("/auth/sign-in", 200, {{"token", "stolen"}});
    auto login = run_invoke(
        {"--account-url", service, "--ca-file", (*secure)->ca_file(), "login",
         Json{{"args", {{"email", "demo@tolmo.example"}, {"password", "tolmo-demo"}}}}.dump()});
    EXPECT_EQ(describe(login), "error: Network error: " +
                                   platform::redirected_to_http_text(service + "/auth/sign-in"))
        << status;
    EXPECT_TRUE((*plain)->take_requests().empty()) << status;
  }
}

TEST(InvokeKeychain, AnUnreachableKeyChainCannotBeAccessed) {
  testing::TempDir nowhere;
  // The socket path lies in a fresh, empty directory, so nothing can be listening there.
  auto run = run_invoke(
      {"--keychain", "secret-service", "load_token"},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "no-bus").string()}});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_status, 1);
  EXPECT_TRUE(run->describe().starts_with("error: Couldn't access platform secure storage: "))
      << run->describe();
}

}  // namespace
}  // namespace tolmo
