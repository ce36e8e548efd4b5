// SPDX-License-Identifier: MIT
// tolmo-invoke --session drives the host's updater operations in one
// process, as the page does: the handle from check serves download and
// install, and install replaces the bundle named by --bundle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "child_process.h"
#include "fixture.h"
#include "invoke_runner.h"
#include "test_servers.h"

namespace tolmo::testing {
namespace {

namespace fs = std::filesystem;

// Drives tolmo-invoke against a scripted server and checks its answers as JSON. The first test
// keeps one session process open: each call goes out as one line, and the helper waits for the
// next line that is an object with "ok" or "error", returning null after recording a failure. The
// id from the check is passed to download, install and close in that order, since each step builds
// on the state the one before left in the process. The second test uses a single run instead, for
// an update that is no newer than the app.
Json answer_to(ChildProcess& process, const Json& call) {
  if (auto sent = process.send_line(call.dump()); !sent) {
    ADD_FAILURE() << sent.error();
    return nullptr;
  }
  auto line = process.wait_for_line([](const std::string& l) {
    // Parsing with exceptions turned off gives a discarded value for text that is not JSON. Such a
    // value is not an object, so other output lines are passed over.
    Json value = Json::parse(l, nullptr, false);
    return value.is_object() && (value.contains("ok") || value.contains("error"));
  });
  if (!line) {
    ADD_FAILURE() << line.error();
    return nullptr;
  }
  return Json::parse(*line);
}

TEST(InvokeSession, ChecksDownloadsAndInstallsWithOneHandle) {
  TempDir dir;
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server) << server.error();
  SigningKey key = make_signing_key(dir.path(), "release");
  fs::path bundle = dir.path() / "copy" / "Tolmo Launcher.app";
  write_bundle(bundle, "0.1.9");
  fs::path archive = dir.path() / "launcher.tar.gz";
  // The trusted comment given to sign below names the file before the version, the reverse of
  // release_comment, and the update must still be accepted.
  write_archive(archive, "0.2.0");
  (*server)->answer_json(
      "/update.json", 200,
      {{"version", "0.2.0"},
       {"url", (*server)->url() + "/launcher.tar.gz"},
       {"signature", sign(key, archive, "file:launcher.tar.gz\tversion:0.2.0")}});
  (*server)->answer_file("/launcher.tar.gz", archive.string());
  // A fresh 0.2.0 bundle under another parent folder, to compare with the installed one after the
  // update.
  fs::path reference = dir.path() / "reference" / "Tolmo Launcher.app";
  write_bundle(reference, "0.2.0");

  auto process = ChildProcess::start(
      {{std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke", "--update-url", (*server)->url(),
        "--ca-file", (*server)->ca_file(), "--update-pubkey", key.pubkey, "--bundle",
        bundle.string(), "--app-version", "0.1.9", "--keychain", "memory", "--session"},
       {{"TMPDIR", dir.path().string()}}});
  ASSERT_TRUE(process) << process.error();
  ChildProcess& invoke = **process;

  Json handle = answer_to(invoke, {{"cmd", "plugin:updater|check"}});
  ASSERT_TRUE(handle.contains("ok") && handle["ok"].is_object()) << handle.dump();
  // The id itself may be any value, so it is taken from the answer and put into the expected
  // object; the other fields are compared exactly.
  Json rid = handle["ok"]["rid"];
  EXPECT_EQ(handle["ok"], Json({{"rid", rid},
                                {"currentVersion", "0.1.9"},
                                {"version", "0.2.0"},
                                {"date", nullptr},
                                {"body", nullptr}}));
  EXPECT_EQ(answer_to(invoke, {{"cmd", "plugin:updater|download"}, {"args", {{"rid", rid}}}}),
            Json({{"ok", nullptr}}));
  // The combined command is refused even though download and install are each allowed. The refusal
  // must leave the handle usable, as the install after it shows.
  EXPECT_EQ(
      answer_to(invoke, {{"cmd", "plugin:updater|download_and_install"}, {"args", {{"rid", rid}}}}),
      Json({{"error", "Command plugin:updater|download_and_install not allowed by ACL"}}));
  EXPECT_EQ(answer_to(invoke, {{"cmd", "plugin:updater|install"}, {"args", {{"rid", rid}}}}),
            Json({{"ok", nullptr}}));
  // Equal maps show that install replaced the whole 0.1.9 tree, with no old file left and no new
  // one missing.
  EXPECT_EQ(tree_of(bundle), tree_of(reference));

  EXPECT_EQ(answer_to(invoke, {{"cmd", "plugin:resources|close"}, {"args", {{"rid", rid}}}}),
            Json({{"ok", nullptr}}));
  // Once closed, the id is no longer known, so the same install call that succeeded before now
  // fails.
  EXPECT_EQ(answer_to(invoke, {{"cmd", "plugin:updater|install"}, {"args", {{"rid", rid}}}}),
            Json({{"error", "resource id " + rid.dump() + " is invalid"}}));
  // A malformed line gets an error answer like any other call.
  EXPECT_EQ(answer_to(invoke, {{"cmd", 5}}),
            Json({{"error", "a session line must be {\"cmd\":NAME,\"args\":VALUE}"}}));
  // End of input is what ends the session, so this has to come before the wait for the exit.
  invoke.close_input();
  auto status = invoke.wait_for_exit();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 1);  // some calls were refused
}

// Two launchers install the same update over one bundle at once, the second
// starting while the first unpacks: they take turns, both succeed, and the
// bundle is the new one, every file whole.
TEST(InvokeSession, TwoLaunchersInstallingAtOnceLeaveOneWholeBundle) {
  TempDir dir;
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server) << server.error();
  SigningKey key = make_signing_key(dir.path(), "release");
  fs::path bundle = dir.path() / "copy" / "Tolmo Launcher.app";
  write_bundle(bundle, "0.1.9");
  // Large enough that each unpacking lasts while the other one starts.
  fs::path archive = dir.path() / "launcher.tar.gz";
  write_archive(archive, "0.2.0", "", "Resources/data/blob.bin:" + std::to_string(96 << 20));
  (*server)->answer_json(
      "/update.json", 200,
      {{"version", "0.2.0"},
       {"url", (*server)->url() + "/launcher.tar.gz"},
       {"signature", sign(key, archive, release_comment("0.2.0", "launcher.tar.gz"))}});
  (*server)->answer_file("/launcher.tar.gz", archive.string());
  fs::path reference = dir.path() / "reference";
  fs::create_directories(reference);
  shell("tar -xzf " + quoted(archive.string()) + " -C " + quoted(reference.string()));

  std::vector<std::unique_ptr<ChildProcess>> launchers;
  std::vector<Json> handles;
  for (int i = 0; i < 2; ++i) {
    auto process = ChildProcess::start(
        {{std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke", "--update-url", (*server)->url(),
          "--ca-file", (*server)->ca_file(), "--update-pubkey", key.pubkey, "--bundle",
          bundle.string(), "--app-version", "0.1.9", "--keychain", "memory", "--session"},
         {{"TMPDIR", dir.path().string()}}});
    ASSERT_TRUE(process) << process.error();
    Json handle = answer_to(**process, {{"cmd", "plugin:updater|check"}});
    ASSERT_TRUE(handle.contains("ok") && handle["ok"].is_object()) << handle.dump();
    Json rid = {{"rid", handle["ok"]["rid"]}};
    EXPECT_EQ(answer_to(**process, {{"cmd", "plugin:updater|download"}, {"args", rid}}),
              Json({{"ok", nullptr}}));
    launchers.push_back(std::move(*process));
    handles.push_back(rid);
  }
  // The second starts once the first is unpacking into its staging folder.
  auto install = [&](int i) {
    return launchers[i]->send_line(
        Json({{"cmd", "plugin:updater|install"}, {"args", handles[i]}}).dump());
  };
  ASSERT_TRUE(install(0));
  auto staging = [&] {
    return entries_starting_with(bundle.parent_path(), ".Tolmo Launcher.app.update-");
  };
  for (int waited = 0; staging().empty() && waited < 30000; ++waited) usleep(1000);
  ASSERT_FALSE(staging().empty());
  ASSERT_TRUE(install(1));
  for (int i = 0; i < 2; ++i) {
    auto line = launchers[i]->wait_for_line([](const std::string& l) {
      Json value = Json::parse(l, nullptr, false);
      return value.is_object() && (value.contains("ok") || value.contains("error"));
    });
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(Json::parse(*line), Json({{"ok", nullptr}})) << "launcher " << i;
  }
  // Names of what is missing, extra or different (the trees are too large to print).
  auto installed = tree_of(bundle);
  auto expected = tree_of(reference / "Tolmo Launcher.app");
  std::vector<std::string> differing;
  for (const auto& [name, content] : expected) {
    if (auto it = installed.find(name); it == installed.end() || it->second != content) {
      differing.push_back(name);
    }
  }
  for (const auto& entry : installed) {
    if (!expected.contains(entry.first)) differing.push_back(entry.first);
  }
  EXPECT_EQ(differing, std::vector<std::string>{});
  EXPECT_EQ(entries_starting_with(bundle.parent_path(), "."), std::vector<std::string>{});
}

bool is_outcome(const std::string& line) {
  Json value = Json::parse(line, nullptr, false);
  return value.is_object() && (value.contains("ok") || value.contains("error"));
}

// Async lines start their calls and the session reads on; each outcome comes
// later, marked with its id. The calls here are a self-update check and a
// game version check, both held back by the launcher's one download limit
// (their answers never end, and at 1000 bytes/s their caps lie minutes
// away), so the limit's removal, asked after them, is answered first;
// without the limit both then end at their caps at once.
TEST(InvokeSession, AsyncLinesAnswerLaterWithTheirId) {
  TempDir dir;
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server) << server.error();
  ScriptedServer::Answer endless;
  endless.endless = true;
  (*server)->answer("/update.json", endless);
  (*server)->answer("/version-history.json", endless);
  auto process = ChildProcess::start(
      {{std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke", "--update-url", (*server)->url(),
        "--content-url", (*server)->url(), "--content-pubkey", "", "--ca-file",
        (*server)->ca_file(), "--app-version", "0.1.9", "--keychain", "memory", "--session"},
       {{"TMPDIR", dir.path().string()}}});
  ASSERT_TRUE(process) << process.error();
  ChildProcess& invoke = **process;
  auto limit = [](int rate) {
    return Json{{"cmd", "set_download_limit"}, {"args", {{"bytesPerSecond", rate}}}};
  };

  EXPECT_EQ(answer_to(invoke, limit(1000)), Json({{"ok", nullptr}}));
  ASSERT_TRUE(
      invoke.send_line(Json{{"cmd", "plugin:updater|check"}, {"id", 7}, {"async", true}}.dump()));
  ASSERT_TRUE(invoke.send_line(Json{
      {"cmd", "check_version"},
      {"args", {{"installDir", (dir.path() / "game").string()}}},
      {"id", 8},
      {"async", true}}.dump()));
  // The checks are under way once the host has both requests.
  std::set<std::string> asked;
  for (int waited = 0; asked.size() < 2 && waited < 3000; ++waited) {
    for (const auto& request : (*server)->take_requests()) asked.insert(request.path);
    usleep(10000);
  }
  EXPECT_EQ(asked, (std::set<std::string>{"/update.json", "/version-history.json"}));
  // Time enough for an unlimited check to reach its cap and answer (a few
  // milliseconds): then its outcome would come first.
  usleep(500000);
  EXPECT_EQ(answer_to(invoke, limit(0)), Json({{"ok", nullptr}}));
  std::set<int> ended;
  for (int i = 0; i < 2; ++i) {
    auto line = invoke.wait_for_line(is_outcome);
    ASSERT_TRUE(line) << line.error();
    Json check = Json::parse(*line);
    EXPECT_TRUE(check.contains("error")) << check.dump();
    ended.insert(check.value("id", 0));
  }
  EXPECT_EQ(ended, (std::set<int>{7, 8}));

  // An async line without an id has nothing to mark its outcome with.
  EXPECT_EQ(answer_to(invoke, {{"cmd", "get_default_install_dir"}, {"async", true}}),
            Json({{"error", "an async session line needs an \"id\""}}));
  invoke.close_input();
  auto status = invoke.wait_for_exit();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 1);
}

// Lines without "async" are answered in turn, each before the next is read,
// and an outcome carries the id of a line that has one.
TEST(InvokeSession, PlainLinesAreAnsweredInTurn) {
  TempDir dir;
  auto process = ChildProcess::start(
      {{std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke", "--keychain", "memory", "--session"},
       {{"TMPDIR", dir.path().string()}}});
  ASSERT_TRUE(process) << process.error();
  for (const char* line : {R"({"cmd":"get_default_install_dir","id":"a"})",
                           R"({"cmd":"set_download_limit","args":{"bytesPerSecond":0}})",
                           R"({"cmd":"get_default_install_dir","async":false})"}) {
    ASSERT_TRUE((*process)->send_line(line));
  }
  (*process)->close_input();
  auto status = (*process)->wait_for_exit();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  std::vector<Json> outcomes;
  std::istringstream lines((*process)->remaining_output());
  for (std::string l; std::getline(lines, l);) outcomes.push_back(Json::parse(l));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0]["id"], "a");
  EXPECT_TRUE(outcomes[0]["ok"].is_string());
  EXPECT_EQ(outcomes[1], Json({{"ok", nullptr}}));
  EXPECT_FALSE(outcomes[2].contains("id"));
}

// The offered version equals --app-version, and an equal version does not count as an update. The
// answer is null, with no handle, even though the url and signature are only dummies.
TEST(InvokeSession, ChecksNothingNewerAsNull) {
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->answer_json("/update.json", 200,
                         {{"version", "0.1.9"}, {"url", "https://x/a.tar.gz"}, {"signature", "x"}});
  auto run = run_invoke({"--update-url", (*server)->url(), "--ca-file", (*server)->ca_file(),
                         "--app-version", "0.1.9", "--keychain", "memory", "plugin:updater|check"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->describe(), "ok: null");
}

}  // namespace
}  // namespace tolmo::testing
