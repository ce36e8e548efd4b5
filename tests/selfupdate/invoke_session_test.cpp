// SPDX-License-Identifier: MIT
// tolmo-invoke --session drives the host's updater operations in one
// process, as the page does: the handle from check serves download and
// install, and install replaces the bundle named by --bundle.
#include <gtest/gtest.h>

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
