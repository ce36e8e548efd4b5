// SPDX-License-Identifier: MIT
// The self-update service against a real loopback HTTPS server, with
// archives and signatures made by real tools.
#include "selfupdate/updater.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/curl_http_client.h"
#include "selfupdate/manifest.h"
#include "test_servers.h"

namespace tolmo::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::SignatureKind;

constexpr const char* kRunning = "0.1.9";
constexpr const char* kNewer = "0.2.0";
constexpr const char* kBundleName = "Tolmo Launcher.app";

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    http = std::make_unique<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server->ca_file()});
    key = testing::make_signing_key(dir.path(), "good");
    bundle = dir.path() / "apps" / kBundleName;
    testing::write_bundle(bundle, kRunning);
    old_tree = testing::tree_of(bundle);
    downloads = dir.path() / "tmp";
    fs::create_directories(downloads);
    setenv("TMPDIR", downloads.c_str(), 1);
  }

  void TearDown() override { unsetenv("TMPDIR"); }

  fs::path archive_path() const { return dir.path() / "launcher.tar.gz"; }

  // Publishes `archive` (or the archive of the newer build) with its
  // signature in a manifest; `edit` may change the manifest first.
  void publish(const std::string& signature, std::function<void(Json&)> edit = {}) {
    Json manifest = {{"version", kNewer},
                     {"notes", "Faster start"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms",
                      {{std::string(this_platform_key()),
                        {{"url", server->url() + "/launcher.tar.gz"}, {"signature", signature}}}}}};
    if (edit) edit(manifest);
    server->answer_json("/update.json", 200, manifest);
    server->answer_file("/launcher.tar.gz", archive_path().string());
  }

  void publish_newer(const std::string& attack = "") {
    testing::write_archive(archive_path(), kNewer, attack);
    publish(testing::sign(key, archive_path()));
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server->url() + "/update.json"};
    s.pubkey = key.pubkey;
    s.current_version = kRunning;
    s.platform_key = std::string(this_platform_key());
    s.bundle = bundle;
    s.install.main_executable = "Launcher";
    return s;
  }

  std::map<std::string, std::string> new_tree() {
    fs::path reference = dir.path() / "reference" / kBundleName;
    if (!fs::exists(reference)) testing::write_bundle(reference, kNewer);
    return testing::tree_of(reference);
  }

  void expect_nothing_left_behind() {
    EXPECT_EQ(testing::entries_starting_with(bundle.parent_path(), "."),
              std::vector<std::string>{});
    EXPECT_EQ(testing::entries_starting_with(downloads, "tolmo-update-"),
              std::vector<std::string>{});
  }

  testing::TempDir dir;
  std::unique_ptr<testing::ScriptedServer> server;
  std::unique_ptr<platform::HttpClient> http;
  testing::SigningKey key;
  fs::path bundle;
  fs::path downloads;
  std::map<std::string, std::string> old_tree;
};

TEST_F(SelfUpdateTest, InstallsANewerBuildSignedEitherWay) {
  for (SignatureKind kind : {SignatureKind::kPrehashed, SignatureKind::kLegacy}) {
    SCOPED_TRACE(kind == SignatureKind::kLegacy ? "legacy Ed" : "prehashed ED");
    fs::remove_all(bundle);
    testing::write_bundle(bundle, kRunning);
    testing::write_archive(archive_path(), kNewer);
    publish(testing::sign(key, archive_path(), "", kind));

    Updater updater(settings(), *http);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_NE(*found, nullptr);
    EXPECT_EQ((*found)->version(), kNewer);
    EXPECT_EQ((*found)->current_version(), kRunning);
    EXPECT_EQ((*found)->notes(), "Faster start");
    EXPECT_EQ((*found)->date(), "2026-12-01T10:00:00Z");

    auto downloaded = updater.download(**found);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(testing::tree_of(bundle), old_tree);  // nothing touched before install
    auto installed = updater.install(**found);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testing::tree_of(bundle), new_tree());
    expect_nothing_left_behind();
  }
}

TEST_F(SelfUpdateTest, OffersOnlyAStrictlyNewerVersion) {
  testing::write_archive(archive_path(), kNewer);
  std::string signature = testing::sign(key, archive_path());
  struct Case {
    std::string published;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{{"0.1.9", false},
                                         {"0.1.8", false},
                                         {"0.1.9-rc.1", false},
                                         {"0.1.9+build.7", false},
                                         {"0.1.10", true},
                                         {"1.0.0-alpha", true}}) {
    SCOPED_TRACE(c.published);
    publish(signature, [&](Json& m) { m["version"] = c.published; });
    Updater updater(settings(), *http);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found != nullptr, c.offered);
  }
}

// Each hostile or broken update is refused at the first stage that can see
// it; nothing is installed, the running bundle stays as it was and no
// download or staging folder is left.
TEST_F(SelfUpdateTest, RefusesEveryAttack) {
  auto other = testing::make_signing_key(dir.path(), "other");
  enum class Stage { kCheck, kDownload, kInstall };
  struct Attack {
    std::string name;
    Stage refused_at;
    std::string error;  // a part of the error text
    std::function<void()> arrange;
    std::function<void(UpdaterSettings&)> configure = {};
  };
  auto signed_with = [&](const testing::SigningKey& k, const std::string& comment = "") {
    testing::write_archive(archive_path(), kNewer);
    publish(testing::sign(k, archive_path(), comment));
  };
  std::vector<Attack> attacks = {
      {"signature by another key", Stage::kDownload, "signed with another key",
       [&] { signed_with(other); }},
      {"right key id, wrong signature", Stage::kDownload, "signature does not verify",
       [&] {
         // A genuine signature of another archive, by the right key.
         testing::write_archive(archive_path(), "0.1.5");
         std::string signature = testing::sign(key, archive_path());
         testing::write_archive(archive_path(), kNewer);
         publish(signature);
       }},
      {"tampered trusted comment", Stage::kDownload, "trusted comment does not verify",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         std::string file = testing::base64_decode(testing::sign(key, archive_path()));
         auto at = file.find("\ntrusted comment: ");  // not the untrusted one
         ASSERT_NE(at, std::string::npos);
         file.insert(at + 18, "version:" + std::string(kNewer) + "\t");
         publish(testing::base64_encode(file));
       }},
      {"trusted comment naming another version", Stage::kDownload, "signature is for version 0.1.5",
       [&] { signed_with(key, "version:0.1.5"); }},
      {"trusted comment naming another file", Stage::kDownload, "signature is for the file",
       [&] { signed_with(key, "file:launcher-0.1.5.tar.gz"); }},
      {"manifest version equal to the running one", Stage::kCheck, "",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         publish(testing::sign(key, archive_path()), [](Json& m) { m["version"] = kRunning; });
       }},
      {"manifest version older than the running one", Stage::kCheck, "",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         publish(testing::sign(key, archive_path()), [](Json& m) { m["version"] = "0.0.1"; });
       }},
      {"http endpoint", Stage::kCheck, "must use https", [&] { publish_newer(); },
       [&](UpdaterSettings& s) {
         s.endpoints = {"http://localhost:" + std::to_string(server->port()) + "/update.json"};
       }},
      {"manifest entry without url", Stage::kCheck, "has no \"url\"",
       [&] {
         publish("x",
                 [](Json& m) { m["platforms"][std::string(this_platform_key())].erase("url"); });
       }},
      {"manifest entry without signature", Stage::kCheck, "has no \"signature\"",
       [&] {
         publish("x", [](Json& m) {
           m["platforms"][std::string(this_platform_key())].erase("signature");
         });
       }},
      {"top-level manifest without signature", Stage::kCheck, "has no \"signature\"",
       [&] {
         publish("x", [&](Json& m) {
           m.erase("platforms");
           m["url"] = server->url() + "/launcher.tar.gz";
         });
       }},
      {"truncated transfer", Stage::kDownload, "error sending request",
       [&] {
         publish_newer();
         server->answer_file("/launcher.tar.gz", archive_path().string(), /*truncate=*/true);
       }},
      {"oversized archive", Stage::kDownload, "larger than 64 bytes", [&] { publish_newer(); },
       [](UpdaterSettings& s) { s.max_archive_bytes = 64; }},
      {"signed but truncated archive", Stage::kInstall, "cannot be read",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         fs::resize_file(archive_path(), fs::file_size(archive_path()) / 2);
         publish(testing::sign(key, archive_path()));
       }},
      {"archive unpacking past the limit", Stage::kInstall, "unpacks to more than",
       [&] { publish_newer(); }, [](UpdaterSettings& s) { s.install.max_unpacked_bytes = 1000; }},
      {"tar with ../", Stage::kInstall, "unsafe name", [&] { publish_newer("dotdot"); }},
      {"tar with an absolute name", Stage::kInstall, "unsafe name",
       [&] { publish_newer("absolute"); }},
      {"tar with a symbolic link leading out", Stage::kInstall, "link that leads outside",
       [&] { publish_newer("symlink-out"); }},
      {"tar with a hard link leading out", Stage::kInstall, "link that leads outside",
       [&] { publish_newer("hardlink-out"); }},
      {"tar with a second top-level folder", Stage::kInstall, "more than one top-level folder",
       [&] { publish_newer("two-tops"); }},
      {"tar with a fifo", Stage::kInstall, "special file", [&] { publish_newer("fifo"); }},
      {"bundle without its executable", Stage::kInstall, "no bundle with Contents/MacOS/Launcher",
       [&] { publish_newer("no-executable"); }},
      {"tar without gzip", Stage::kInstall, "not gzip-compressed",
       [&] { publish_newer("plain-tar"); }},
  };

  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.arrange();
    server->take_requests();
    UpdaterSettings s = settings();
    if (attack.configure) attack.configure(s);
    Updater updater(s, *http);

    auto found = updater.check();
    if (attack.refused_at == Stage::kCheck) {
      if (attack.error.empty()) {
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, nullptr);
      } else {
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().find(attack.error), std::string::npos) << found.error();
      }
    } else {
      ASSERT_TRUE(found) << found.error();
      ASSERT_NE(*found, nullptr);
      auto downloaded = updater.download(**found);
      if (attack.refused_at == Stage::kDownload) {
        ASSERT_FALSE(downloaded);
        EXPECT_NE(downloaded.error().find(attack.error), std::string::npos) << downloaded.error();
        // Still refused when asked to install.
        EXPECT_FALSE(updater.install(**found));
      } else {
        ASSERT_TRUE(downloaded) << downloaded.error();
        auto installed = updater.install(**found);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(attack.error), std::string::npos) << installed.error();
      }
      found->reset();  // releases the handle and its downloaded file
    }
    EXPECT_EQ(testing::tree_of(bundle), old_tree);
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/tolmo-selfupdate-escaped.txt"));
    expect_nothing_left_behind();
    if (attack.name == "http endpoint") {
      EXPECT_TRUE(server->take_requests().empty());
    }
  }
}

TEST_F(SelfUpdateTest, FailedInstallLeavesTheBundleAndCanBeRepeated) {
  publish_newer();
  UpdaterSettings s = settings();
  bool sabotage = true;
  // The first install loses its unpacked bundle just before the swap, as if
  // the disk had failed; the second goes through.
  s.install.on_step = [&](InstallStep step) {
    if (step != InstallStep::kUnpacked || !sabotage) return;
    for (const auto& name : testing::entries_starting_with(bundle.parent_path(), ".")) {
      fs::remove_all(bundle.parent_path() / name / kBundleName);
    }
  };
  Updater updater(s, *http);
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE(updater.download(**found));
  auto first = updater.install(**found);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("cannot replace"), std::string::npos) << first.error();
  EXPECT_EQ(testing::tree_of(bundle), old_tree);

  sabotage = false;
  auto second = updater.install(**found);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(testing::tree_of(bundle), new_tree());
  EXPECT_FALSE(updater.install(**found));  // nothing more to install
}

// The process dies at each step of an install: the bundle's path then holds
// the old bundle or the new one, whole, and the next install succeeds and
// clears what the dead one left.
TEST_F(SelfUpdateTest, InterruptedInstallLeavesOneWholeBundle) {
  testing::write_archive(archive_path(), kNewer);
  struct Case {
    InstallStep stop_at;
    bool new_expected;
  };
  for (const Case& c : std::vector<Case>{{InstallStep::kUnpacking, false},
                                         {InstallStep::kUnpacked, false},
                                         {InstallStep::kSwapped, true}}) {
    SCOPED_TRACE(static_cast<int>(c.stop_at));
    fs::remove_all(bundle);
    testing::write_bundle(bundle, kRunning);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallOptions options;
      options.on_step = [&](InstallStep step) {
        if (step == c.stop_at) raise(SIGKILL);
      };
      (void)install_bundle(archive_path(), bundle, options);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(testing::tree_of(bundle), c.new_expected ? new_tree() : old_tree);
    EXPECT_EQ(testing::shell(testing::quoted(bundle / "Contents/MacOS/Launcher")),
              std::string("launcher ") + (c.new_expected ? kNewer : kRunning) + "\n");

    auto again = install_bundle(archive_path(), bundle, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::tree_of(bundle), new_tree());
    EXPECT_EQ(testing::entries_starting_with(bundle.parent_path(), "."),
              std::vector<std::string>{});
  }
}

// Without write access to the bundle's folder nothing can be staged beside
// it: the install fails with the system's reason and the bundle stays.
TEST_F(SelfUpdateTest, UnwritableBundleFolderFailsAndKeepsTheBundle) {
  testing::write_archive(archive_path(), kNewer);
  fs::path folder = bundle.parent_path();
  auto attempt = [&]() -> std::string {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto failed = install_bundle(archive_path(), bundle, {});
    fs::permissions(folder, fs::perms::owner_all);
    if (failed) return "installed";
    if (testing::tree_of(bundle) != old_tree) return "bundle changed";
    if (!testing::entries_starting_with(folder, ".").empty()) return "staging left";
    auto retried = install_bundle(archive_path(), bundle, {});
    if (!retried) return "retry failed: " + retried.error();
    return failed.error();
  };
  std::string outcome;
  if (geteuid() != 0) {
    outcome = attempt();
  } else {
    // Root writes anywhere: try as an unprivileged user in a child.
    testing::shell("chown -R nobody " + testing::quoted(dir.path()) + " && chmod 755 " +
                   testing::quoted(dir.path()));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      std::string text = setuid(65534) == 0 ? attempt() : "setuid failed";
      (void)!write(pipe_fds[1], text.data(), text.size());
      _exit(0);
    }
    close(pipe_fds[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, got);
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(outcome, "cannot prepare the update beside " + bundle.string() +
                         ": Permission denied (os error 13)");
  EXPECT_EQ(testing::tree_of(bundle), new_tree());  // the retry with write access went through
}

}  // namespace
}  // namespace tolmo::selfupdate
