// SPDX-License-Identifier: MIT
// A launcher whose bundle is moved away while it runs: a reinstall renames
// the running bundle aside and deletes it, a self-update swaps it into a
// staging folder and deletes it before the restart. The game's default
// folder stays beside the bundle's path as it was at start. The launcher
// here is a copy of tolmo-invoke run from a bundle of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "child_process.h"
#include "fixture.h"
#include "test_servers.h"

namespace tolmo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleName = "Tolmo Launcher.app";

class MovedBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "tolmo-launcher";
    bundle = root / kBundleName;
    put_launcher(bundle);
    fs::create_directories(dir.path() / "tmp");
  }

  // A bundle whose main executable is tolmo-invoke.
  static void put_launcher(const fs::path& at) {
    fs::create_directories(at / "Contents" / "MacOS");
    fs::copy_file(std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke",
                  at / "Contents" / "MacOS" / "Launcher");
  }

  void start(std::vector<std::string> options) {
    std::vector<std::string> argv{(bundle / "Contents" / "MacOS" / "Launcher").string(),
                                  "--keychain", "memory"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--session");
    auto started = ChildProcess::start({argv, {{"TMPDIR", (dir.path() / "tmp").string()}}});
    ASSERT_TRUE(started) << started.error();
    launcher = std::move(*started);
  }

  Json answer_to(const Json& call) {
    if (auto sent = launcher->send_line(call.dump()); !sent) {
      ADD_FAILURE() << sent.error();
      return nullptr;
    }
    auto line = launcher->wait_for_line([](const std::string& l) {
      Json value = Json::parse(l, nullptr, false);
      return value.is_object() && (value.contains("ok") || value.contains("error"));
    });
    if (!line) {
      ADD_FAILURE() << line.error();
      return nullptr;
    }
    return Json::parse(*line);
  }

  Json default_install_dir() { return answer_to({{"cmd", "get_default_install_dir"}}); }

  Json expected_dir() const { return Json({{"ok", (root / "Tolmo").string()}}); }

  TempDir dir;
  fs::path root;
  fs::path bundle;
  std::unique_ptr<ChildProcess> launcher;
};

// As the per-user install script replaces the bundle of a running launcher:
// the old bundle is renamed aside, the new one takes its place, the old one
// is deleted. The game is then downloaded into the default folder.
TEST_F(MovedBundleTest, AReinstallWhileRunningKeepsTheGameBesideTheBundle) {
  auto services = DevServer::start();
  ASSERT_TRUE(services) << services.error();
  start({"--content-url", (*services)->content_url(), "--ca-file", (*services)->ca_file()});
  EXPECT_EQ(default_install_dir(), expected_dir());

  fs::path outgoing =
      root / ("." + std::string(kBundleName) + ".remove-" + std::to_string(getpid()));
  fs::rename(bundle, outgoing);
  put_launcher(bundle);
  EXPECT_EQ(default_install_dir(), expected_dir());
  fs::remove_all(outgoing);
  Json install_dir = default_install_dir();
  EXPECT_EQ(install_dir, expected_dir());
  ASSERT_TRUE(install_dir.contains("ok"));

  EXPECT_EQ(answer_to({{"cmd", "download_update"}, {"args", {{"installDir", install_dir["ok"]}}}}),
            Json({{"ok", nullptr}}));
  EXPECT_TRUE(fs::is_directory(root / "Tolmo" / "Tolmo.app"));
  EXPECT_TRUE(fs::is_regular_file(root / "Tolmo" / "version.txt"));
  auto names = entries_starting_with(root, "");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tolmo", kBundleName}));
}

// A self-update installed over the running bundle, before the restart: the
// running executable's file now lies in the (deleted) staging folder.
TEST_F(MovedBundleTest, ASelfUpdateBeforeTheRestartKeepsTheGameBesideTheBundle) {
  auto server = ScriptedServer::start();
  ASSERT_TRUE(server) << server.error();
  SigningKey key = make_signing_key(dir.path(), "release");
  fs::path archive = dir.path() / "launcher.tar.gz";
  write_archive(archive, "0.2.0");
  (*server)->answer_json(
      "/update.json", 200,
      {{"version", "0.2.0"},
       {"url", (*server)->url() + "/launcher.tar.gz"},
       {"signature", sign(key, archive, release_comment("0.2.0", "launcher.tar.gz"))}});
  (*server)->answer_file("/launcher.tar.gz", archive.string());
  start({"--update-url", (*server)->url(), "--ca-file", (*server)->ca_file(), "--update-pubkey",
         key.pubkey, "--bundle", bundle.string(), "--app-version", "0.1.9"});
  EXPECT_EQ(default_install_dir(), expected_dir());

  Json handle = answer_to({{"cmd", "plugin:updater|check"}});
  ASSERT_TRUE(handle.contains("ok") && handle["ok"].is_object()) << handle.dump();
  Json rid = {{"rid", handle["ok"]["rid"]}};
  EXPECT_EQ(answer_to({{"cmd", "plugin:updater|download"}, {"args", rid}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(answer_to({{"cmd", "plugin:updater|install"}, {"args", rid}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(shell(quoted((bundle / "Contents/MacOS/Launcher").string())), "launcher 0.2.0\n");
  EXPECT_EQ(default_install_dir(), expected_dir());
}

}  // namespace
}  // namespace tolmo::testing
