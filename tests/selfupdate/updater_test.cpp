// SPDX-License-Identifier: MIT
// The self-update service against a real loopback HTTPS server, with
// archives and signatures made by real tools.
#include "selfupdate/updater.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/curl_http_client.h"
#include "selfupdate/manifest.h"
#include "test_servers.h"

namespace tolmo::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::SignatureKind;

// The fixture installs kRunning and publishes kNewer, so kNewer must order above kRunning for
// anything to be offered. Some expectations spell the numbers out, such as "signature is for
// version 0.1.5, not 0.2.0", and have to change along with these constants.
constexpr const char* kRunning = "0.1.9";
constexpr const char* kNewer = "0.2.0";
constexpr const char* kBundleName = "Tolmo Launcher.app";

// Runs `body` in a forked child and gives what it returned.
std::string in_child(const std::function<std::string()>& body) {
  // After fork the child shares no memory with the parent, so the text comes back through a pipe.
  // What `body` does to its own process, such as dropping privileges or setting limits, ends with
  // the child.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string text = body();
    (void)!write(pipe_fds[1], text.data(), text.size());
    // _exit skips exit handlers and destructors, so the child's copies of the test's objects and
    // of the test framework's state do no cleanup and report nothing.
    _exit(0);
  }
  // The parent has to give up its own write end, or read would never see the end of the stream and
  // the loop would hang after the child is gone.
  close(pipe_fds[1]);
  std::string outcome;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, got);
  close(pipe_fds[0]);
  // Waiting comes after reading: a child with more text than the pipe holds would block in write
  // while the parent waited for it. The exit status is not looked at; a child that dies early
  // shows as an empty or short text, which the caller's comparison rejects.
  waitpid(child, nullptr, 0);
  return outcome;
}

// Each test gets its own tree: the running bundle under apps, the download folders under tmp and
// the archive at the top. Keeping them apart lets expect_nothing_left_behind look for staging
// beside the bundle and for downloads in tmp. A test normally writes the archive, signs it,
// publishes it and then runs an Updater built from settings().
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The client is given the CA file of the server just started, so the server has to come first.
    http = std::make_unique<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server->ca_file()});
    key = testing::make_signing_key(dir.path(), "good");
    bundle = dir.path() / "apps" / kBundleName;
    testing::write_bundle(bundle, kRunning);
    // Taken while the bundle is untouched, this is the baseline for every later "nothing changed"
    // comparison.
    old_tree = testing::tree_of(bundle);
    downloads = dir.path() / "tmp";
    fs::create_directories(downloads);
    // This steers the service's download folders into `downloads`, so it must be set before a test
    // creates an Updater.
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
    // The edit runs on the complete default manifest and before it is served, so it can replace or
    // erase a field, for example the "url" of this platform's entry. The default is an empty
    // function, which is skipped.
    if (edit) edit(manifest);
    server->answer_json("/update.json", 200, manifest);
    server->answer_file("/launcher.tar.gz", archive_path().string());
  }

  // A signature of the archive as a publisher makes it.
  std::string release_signature(SignatureKind kind = SignatureKind::kPrehashed) {
    // The signature covers the archive as it is on disk at this moment, so the archive must be
    // written first. If it is rewritten afterwards, the signature belongs to the old bytes; one of
    // the attacks below relies on that.
    return testing::sign(key, archive_path(), testing::release_comment(kNewer, "launcher.tar.gz"),
                         kind);
  }

  void publish_newer(const std::string& attack = "") {
    testing::write_archive(archive_path(), kNewer, attack);
    publish(release_signature());
  }

  bool archive_requested() {
    // The attack loop also calls take_requests just before each check, so that the answer here
    // concerns that attack alone and not requests made earlier.
    for (const auto& request : server->take_requests()) {
      if (request.path == "/launcher.tar.gz") return true;
    }
    return false;
  }

  // Each call builds a fresh value, so a test can change a field, such as the size limit or the
  // step hook, before passing it to an Updater without affecting other rounds.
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
    // The expected tree is made by write_bundle, not by unpacking an archive, so a fault in the
    // installer cannot appear on both sides of the comparison. It is written on the first call and
    // reused within the test.
    fs::path reference = dir.path() / "reference" / kBundleName;
    if (!fs::exists(reference)) testing::write_bundle(reference, kNewer);
    return testing::tree_of(reference);
  }

  void expect_nothing_left_behind() {
    // The prefix "." catches staging folders and the lock file alike. After a successful install
    // this holds even while the update handle is alive; after a refused one the handle has to be
    // released first, since it keeps its downloaded file.
    EXPECT_EQ(testing::entries_starting_with(bundle.parent_path(), "."),
              std::vector<std::string>{});
    EXPECT_EQ(testing::entries_starting_with(downloads, "tolmo-update-"),
              std::vector<std::string>{});
  }

  // Declared first and therefore destroyed last, after the server and the client that work with
  // files in it.
  testing::TempDir dir;
  std::unique_ptr<testing::ScriptedServer> server;
  std::unique_ptr<platform::HttpClient> http;
  testing::SigningKey key;
  fs::path bundle;
  fs::path downloads;
  // Tests that rewrite the bundle at kRunning still compare against this map, so write_bundle must
  // give equal trees for equal versions.
  std::map<std::string, std::string> old_tree;
};

TEST_F(SelfUpdateTest, InstallsANewerBuildSignedEitherWay) {
  for (SignatureKind kind : {SignatureKind::kPrehashed, SignatureKind::kLegacy}) {
    SCOPED_TRACE(kind == SignatureKind::kLegacy ? "legacy Ed" : "prehashed ED");
    // The first round leaves 0.2.0 installed, so the second has to start again from a fresh 0.1.9
    // bundle.
    fs::remove_all(bundle);
    testing::write_bundle(bundle, kRunning);
    testing::write_archive(archive_path(), kNewer);
    publish(release_signature(kind));

    Updater updater(settings(), *http);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    // The result has two layers: a false result is a failed check, while a null pointer inside a
    // good one means that there is nothing newer.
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
  // The signature carries minisign's own comment, which names no version. That is judged at
  // download and not by check, so one signature can serve all the versions published here.
  std::string signature = testing::sign(key, archive_path());
  struct Case {
    std::string published;
    bool offered;
  };
  // Versions compare by number, not as text, so 0.1.10 is above 0.1.9. A pre-release is below its
  // release, which keeps 0.1.9-rc.1 back, and build metadata does not count, so 0.1.9+build.7
  // equals the running version. The major number decides for 1.0.0-alpha although it is a
  // pre-release.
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
// download or staging folder is left. What the manifest and the signature
// give away is refused before the archive is requested.
TEST_F(SelfUpdateTest, RefusesEveryAttack) {
  auto other = testing::make_signing_key(dir.path(), "other");
  const std::string release = testing::release_comment(kNewer, "launcher.tar.gz");
  // The order of the values matters, because the loop compares with >=. kCheck means that check
  // fails or offers nothing, kBeforeFetch that download fails without asking for the archive,
  // kAfterFetch that it fails after asking, and kInstall that the download succeeds and install
  // fails.
  enum class Stage { kCheck, kBeforeFetch, kAfterFetch, kInstall };
  struct Attack {
    std::string name;
    Stage refused_at;
    // An empty text is used with kCheck only and means that check succeeds but offers no update.
    std::string error;  // a part of the error text
    std::function<void()> arrange;
    // Applied to the settings after `arrange` has run; the empty default leaves them as they are.
    std::function<void(UpdaterSettings&)> configure = {};
  };
  auto signed_with = [&](const testing::SigningKey& k, const std::string& comment) {
    testing::write_archive(archive_path(), kNewer);
    publish(testing::sign(k, archive_path(), comment));
  };
  std::vector<Attack> attacks = {
      {"signature by another key", Stage::kBeforeFetch,
       "signed with another key (key id " + testing::key_id_of(other) + ", expected " +
           testing::key_id_of(key) + ")",
       [&] { signed_with(other, release); }},
      {"right key id, wrong signature", Stage::kAfterFetch, "signature does not verify",
       [&] {
         // A genuine signature of another archive, by the right key.
         testing::write_archive(archive_path(), "0.1.5");
         // The signature is made over the 0.1.5 archive, but release_signature writes version
         // 0.2.0 into its comment. Key id and comment therefore pass, and only the fetched bytes
         // can show the mismatch.
         std::string signature = release_signature();
         testing::write_archive(archive_path(), kNewer);
         publish(signature);
       }},
      {"tampered trusted comment", Stage::kBeforeFetch, "trusted comment does not verify",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         std::string file = testing::base64_decode(testing::sign(key, archive_path()));
         // The leading newline matters: "untrusted comment: " also contains "trusted comment: ",
         // but there it does not start a line.
         auto at = file.find("\ntrusted comment: ");  // not the untrusted one
         ASSERT_NE(at, std::string::npos);
         // The searched text is 18 characters long, newline included, so the insertion lands at
         // the start of the comment's value. The comment then names the right version, and only
         // minisign's second signature, which covers the comment, can show the change.
         file.insert(at + 18, "version:" + std::string(kNewer) + "\t");
         publish(testing::base64_encode(file));
       }},
      {"trusted comment naming another version", Stage::kBeforeFetch,
       "signature is for version 0.1.5, not 0.2.0",
       [&] { signed_with(key, testing::release_comment("0.1.5", "launcher.tar.gz")); }},
      {"trusted comment naming no version", Stage::kBeforeFetch,
       "the update signature names no version",
       [&] { signed_with(key, ""); }},  // minisign's own: timestamp and file
      {"trusted comment with an empty version", Stage::kBeforeFetch,
       "the update signature names no version",
       [&] { signed_with(key, "version:\tfile:launcher.tar.gz"); }},
      {"trusted comment naming another file", Stage::kBeforeFetch, "signature is for the file",
       [&] { signed_with(key, testing::release_comment(kNewer, "launcher-0.1.5.tar.gz")); }},
      {"manifest version equal to the running one", Stage::kCheck, "",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         // Here the signature names no version either, but check compares the manifest's version
         // first and offers nothing, so no download gets to judge it.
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
      {"http archive address", Stage::kCheck,
       "the update archive address must use https: http://localhost:",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         // The signature is genuine and the version newer, so the address is the one thing left to
         // refuse.
         publish(release_signature(), [&](Json& m) {
           m["platforms"][std::string(this_platform_key())]["url"] =
               "http://localhost:" + std::to_string(server->port()) + "/launcher.tar.gz";
         });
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
         // Without "platforms" the address stands at the top level, the flat form of the manifest.
         // The required signature must be missed there just as in a platform entry.
         publish("x", [&](Json& m) {
           m.erase("platforms");
           m["url"] = server->url() + "/launcher.tar.gz";
         });
       }},
      {"truncated transfer", Stage::kAfterFetch, "error sending request",
       [&] {
         publish_newer();
         // publish_newer has already registered the whole file for this path, so the truncating
         // answer has to be set after it.
         server->answer_file("/launcher.tar.gz", archive_path().string(), /*truncate=*/true);
       }},
      {"oversized archive", Stage::kAfterFetch, "larger than 64 bytes", [&] { publish_newer(); },
       [](UpdaterSettings& s) { s.max_archive_bytes = 64; }},
      {"signed but truncated archive", Stage::kInstall, "cannot be read",
       [&] {
         testing::write_archive(archive_path(), kNewer);
         // The file is halved before it is signed, so the signature fits the damaged bytes. The
         // download succeeds and only unpacking runs into the missing end.
         fs::resize_file(archive_path(), fs::file_size(archive_path()) / 2);
         publish(release_signature());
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
      {"tar with a hard link to a symbolic link", Stage::kInstall,
       "holds a hard link to a symbolic link: Tolmo Launcher.app/Contents/top",
       [&] { publish_newer("hardlink-to-symlink"); }},
      {"tar with a symbolic link climbing out through another", Stage::kInstall,
       "link that leads outside: Tolmo Launcher.app/Contents/up",
       [&] { publish_newer("symlink-through-link"); }},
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
    // The result is dropped on purpose: requests left from earlier attacks would otherwise be
    // counted for this one.
    server->take_requests();
    UpdaterSettings s = settings();
    if (attack.configure) attack.configure(s);
    Updater updater(s, *http);

    auto found = updater.check();
    // Each attack's stages in a function of their own: a failed assertion
    // ends that attack, not the test.
    [&] {
      // With an expected error, check itself must fail; without one it must succeed and hand out
      // no update. Either way there is no handle to download with, so the attack ends here.
      if (attack.refused_at == Stage::kCheck) {
        if (attack.error.empty()) {
          ASSERT_TRUE(found) << found.error();
          EXPECT_EQ(*found, nullptr);
        } else {
          ASSERT_FALSE(found);
          EXPECT_NE(found.error().find(attack.error), std::string::npos) << found.error();
        }
        return;
      }
      ASSERT_TRUE(found) << found.error();
      ASSERT_NE(*found, nullptr);
      auto downloaded = updater.download(**found);
      // True is expected for kAfterFetch and kInstall and false for kBeforeFetch, which shows that
      // manifest and signature were judged before the archive was asked for.
      EXPECT_EQ(archive_requested(), attack.refused_at >= Stage::kAfterFetch);
      if (attack.refused_at == Stage::kBeforeFetch || attack.refused_at == Stage::kAfterFetch) {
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
    }();
    // `found` may hold an error or a null pointer, so both layers are tested before the handle is
    // reset.
    if (found && *found) found->reset();  // releases the handle and its downloaded file
    EXPECT_EQ(testing::tree_of(bundle), old_tree);
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/tolmo-selfupdate-escaped.txt"));
    expect_nothing_left_behind();
    // For this case even the manifest must not be requested, which is stricter than the archive
    // check below.
    if (attack.name == "http endpoint") {
      EXPECT_TRUE(server->take_requests().empty());
    }
    if (attack.refused_at == Stage::kCheck) {
      EXPECT_FALSE(archive_requested());
    }
    // A failed EXPECT does not stop the loop, so a changed bundle is put back; otherwise each
    // later attack would fail as well.
    if (testing::tree_of(bundle) != old_tree) {  // for the attacks after this one
      fs::remove_all(bundle);
      testing::write_bundle(bundle, kRunning);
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
    // The hook holds `sabotage` by reference, so clearing the flag later also affects the hook
    // already handed to the Updater.
    if (step != InstallStep::kUnpacked || !sabotage) return;
    for (const auto& name : testing::entries_starting_with(
             bundle.parent_path(), "." + std::string(kBundleName) + ".update-")) {
      // Only the bundle inside the staging folder is removed, not the folder, so the install gets
      // as far as the swap and fails there.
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
  // This uses the same handle without another download, so a failed install must keep the
  // downloaded file for a retry.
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
    // The install runs in a child so that it can be killed for real while the test goes on to
    // inspect the disk.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallOptions options;
      options.on_step = [&](InstallStep step) {
        // SIGKILL cannot be caught, so no cleanup code of the install runs and its leftovers stay,
        // as after a crash.
        if (step == c.stop_at) raise(SIGKILL);
      };
      (void)install_bundle(archive_path(), bundle, options);
      // Reached only if the install returns without being killed at the chosen step; WIFSIGNALED
      // is then false and the test fails.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(testing::tree_of(bundle), c.new_expected ? new_tree() : old_tree);
    // Running the executable shows that the bundle works as well as matches: it prints "launcher
    // 0.1.9" before the swap and "launcher 0.2.0" after it.
    EXPECT_EQ(testing::shell(testing::quoted(bundle / "Contents/MacOS/Launcher")),
              std::string("launcher ") + (c.new_expected ? kNewer : kRunning) + "\n");

    // The dead install's lock ended with its process, so this one need not wait. After kSwapped it
    // installs 0.2.0 over 0.2.0, which must succeed too.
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
  // Outcomes are returned as text because this may run in a forked child, where a failed assertion
  // would not reach the parent's results. The error of the refused install comes back only if
  // everything else went well.
  auto attempt = [&]() -> std::string {
    // Read and execute let the folder be listed and entered, but nothing can be created or renamed
    // in it. Full access returns right after the attempt, so that the retry can write.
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
    // The uid is dropped in the child alone, since the parent could not get root back. The chown
    // above has to name the same account as this number, because changing the folder's permissions
    // takes its owner.
    outcome = in_child([&] { return setuid(65534) == 0 ? attempt() : "setuid failed"; });
  }
  EXPECT_EQ(outcome, "cannot prepare the update beside " + bundle.string() +
                         ": Permission denied (os error 13)");
  // The parent can check this in either case, as changes on disk outlast the child.
  EXPECT_EQ(testing::tree_of(bundle), new_tree());  // the retry with write access went through
}

// The disk fills up while the new bundle is unpacked, at the executable or at
// a resource: the install fails with the system's reason, the old bundle
// stays whole and no staging folder is left. The disk is a small tmpfs in a
// mount namespace of the child's own where it may mount one (as root); else
// a file size limit stands in for it (SIGXFSZ ignored, so writes fail with
// EFBIG instead of killing the child).
TEST(BundleInstall, FullDiskFailsAndKeepsTheOldBundle) {
  // That is 524288 bytes. The grown file has 1048576, twice the room, so it cannot fit even alone,
  // whichever of the two files it is.
  constexpr std::uint64_t kRoom = 512 << 10;
  for (std::string grown : {"MacOS/Launcher", "Resources/data/blob.bin"}) {
    SCOPED_TRACE(grown);
    testing::TempDir dir;
    fs::path archive = dir.path() / "launcher.tar.gz";
    testing::write_archive(archive, kNewer, "", grown + ":" + std::to_string(2 * kRoom));
    fs::path disk = dir.path() / "disk";
    fs::create_directories(disk);
    std::string outcome = in_child([&] {
      std::string options = "size=" + std::to_string(kRoom);
      // Each step runs only if the one before succeeded. Making the mounts private first keeps the
      // tmpfs from spreading to the parent's namespace, and it disappears when the child ends.
      bool tmpfs = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) == 0;
      // Written after the mount, so the bundle and the staging folder beside it are on the small
      // disk.
      fs::path bundle = disk / "apps" / kBundleName;
      testing::write_bundle(bundle, kRunning);
      auto before = testing::tree_of(bundle);
      if (!tmpfs) {
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to each file and not to their sum, which is enough because the grown
        // file alone exceeds it. It is set after the old bundle has been written.
        rlimit limit{kRoom, kRoom};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      }
      auto installed = install_bundle(archive, bundle, {});
      std::string text = installed ? "installed" : installed.error();
      // The marker tells the parent which of the two system errors to expect. Any further text,
      // such as a changed bundle or a leftover, makes the comparison below fail.
      text += tmpfs ? " | on tmpfs" : " | under a file size limit";
      if (testing::tree_of(bundle) != before) text += " | bundle changed";
      for (const auto& name : testing::entries_starting_with(bundle.parent_path(), ".")) {
        text += " | left " + name;
      }
      return text;
    });
    std::string expected = outcome.ends_with("on tmpfs")
                               ? "No space left on device (os error 28) | on tmpfs"
                               : "File too large (os error 27) | under a file size limit";
    EXPECT_EQ(outcome, "the update cannot be written: Write failed: " + expected);
  }
}

// Unpacked modes keep no set-id bits and nothing writable by group or others.
TEST(BundleInstall, DropsSetIdAndSharedWriteBits) {
  testing::TempDir dir;
  fs::path archive = dir.path() / "launcher.tar.gz";
  testing::write_archive(archive, kNewer, "loose-modes");
  fs::path bundle = dir.path() / kBundleName;
  testing::write_bundle(bundle, kRunning);
  auto installed = install_bundle(archive, bundle, {});
  ASSERT_TRUE(installed) << installed.error();
  std::map<std::string, std::string> modes;
  auto octal = [](fs::perms perms) {
    std::ostringstream text;
    // The mask keeps the set-id and sticky bits, so a set-user-id executable would show as "4755"
    // and not pass for "755".
    text << std::oct << static_cast<unsigned>(perms & fs::perms::mask);
    return text.str();
  };
  // The recursive iterator does not yield the folder it starts from, so the bundle's own mode is
  // added by hand.
  modes["."] = octal(fs::status(bundle).permissions());
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    // status() follows links, so a link would be listed with its target's mode.
    if (!entry.is_symlink()) {
      modes[fs::relative(entry.path(), bundle).string()] = octal(entry.status().permissions());
    }
  }
  // Comparing whole maps also catches files that are missing or extra, not only wrong modes.
  EXPECT_EQ(modes, (std::map<std::string, std::string>{
                       {".", "755"},
                       {"Contents", "755"},
                       {"Contents/Info.plist", "644"},
                       {"Contents/MacOS", "755"},
                       {"Contents/MacOS/Launcher", "755"},
                       {"Contents/Resources", "755"},
                       {"Contents/Resources/data", "755"},
                       {"Contents/Resources/data/blob.bin", "644"},
                       {"Contents/Resources/version.txt", "644"},
                   }));
}

// A start of the update service removes the download folders of runs that
// have ended, and nothing else: not a folder whose owner still runs or holds
// its lock, not a name of another form, not what a link points at.
TEST_F(SelfUpdateTest, StartRemovesDownloadsOfEndedRuns) {
  pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  // The child has to be reaped, as a zombie would still occupy its process id and not count as
  // gone.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    pause();
    _exit(0);
  }
  auto folder = [&](const std::string& name) {
    fs::create_directories(downloads / name);
    std::ofstream(downloads / name / "update.tar.gz") << "partial";
    return downloads / name;
  };
  const std::string of_ended = "tolmo-update-" + std::to_string(ended);
  const std::string of_running = "tolmo-update-" + std::to_string(running);
  // This folder and the next are the ones that should go: a well-formed name, an ended owner and
  // no lock. "Locked" and "Linked" are six characters long like "aB3xYz", so those entries differ
  // only in being locked or being a link, not in the form of their names.
  folder(of_ended + "-aB3xYz");
  folder(of_ended + "-Q9q9q9");
  folder(of_running + "-aB3xYz");
  fs::path locked = folder(of_ended + "-Locked");
  folder("tolmo-update-aB3xYz");
  folder("tolmo-updater-" + std::to_string(ended) + "-aB3xYz");
  fs::path elsewhere = folder("elsewhere");
  fs::create_directory_symlink(elsewhere, downloads / (of_ended + "-Linked"));
  int lock = open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // A flock belongs to the open file description, so it also conflicts with a separate open in
  // this same process, where the Updater runs.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  { Updater updater(settings(), *http); }
  // The empty prefix matches every name, so the comparison covers the whole folder.
  auto left = testing::entries_starting_with(downloads, "");
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {
      "elsewhere",           of_ended + "-Linked",
      of_ended + "-Locked",  of_running + "-aB3xYz",
      "tolmo-update-aB3xYz", "tolmo-updater-" + std::to_string(ended) + "-aB3xYz"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(elsewhere / "update.tar.gz"));

  // With the lock released and the other process killed and reaped, both folders spared before are
  // now leftovers of ended runs, and the next start has to remove them.
  close(lock);
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  { Updater updater(settings(), *http); }
  left = testing::entries_starting_with(downloads, "tolmo-update-");
  std::sort(left.begin(), left.end());
  // The link stays although its process has ended, and so does the name without a process id.
  EXPECT_EQ(left, (std::vector<std::string>{of_ended + "-Linked", "tolmo-update-aB3xYz"}));
}

// An install clears the staging folders that killed installs left beside
// the bundle, and nothing of a run that may still be at work: not a folder
// whose owner runs or that someone holds locked, not a name of another form.
TEST_F(SelfUpdateTest, InstallRemovesOnlyStagingOfEndedRuns) {
  testing::write_archive(archive_path(), kNewer);
  pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    pause();
    _exit(0);
  }
  const fs::path parent = bundle.parent_path();
  const std::string prefix = "." + std::string(kBundleName) + ".update-";
  auto folder = [&](const std::string& name) {
    // Each folder gets a whole bundle, so the loop at the end can notice a folder whose contents
    // were removed while its name stayed.
    testing::write_bundle(parent / name / kBundleName, kNewer);
    return name;
  };
  folder(prefix + std::to_string(ended) + "-aB3xYz");
  std::vector<std::string> kept = {folder(prefix + std::to_string(running) + "-aB3xYz"),
                                   folder(prefix + std::to_string(ended) + "-Locked"),
                                   folder(prefix + "aB3xYz")};
  // The index refers to the order in which `kept` was filled, so the lock must be taken before the
  // list is sorted.
  int lock = open((parent / kept[1]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  auto installed = install_bundle(archive_path(), bundle, {});
  EXPECT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::tree_of(bundle), new_tree());
  auto left = testing::entries_starting_with(parent, ".");
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  // The installer's own staging folder and lock file also start with ".", so equality shows that
  // these are gone too.
  EXPECT_EQ(left, kept);
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(parent / name / kBundleName / "Contents/Info.plist")) << name;
  }
  close(lock);
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

// While another install holds the bundle's lock file, an install waits for
// its turn: up to its patience, then it fails and leaves the bundle alone;
// once the other lets go (and deletes the file), it goes ahead.
TEST_F(SelfUpdateTest, AnInstallWaitsForTheOneAtWork) {
  testing::write_archive(archive_path(), kNewer);
  const fs::path lock_file = bundle.parent_path() / ("." + std::string(kBundleName) + ".lock");
  int other = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // This descriptor stands for another launcher at work; install_bundle opens the file itself and
  // so finds the lock taken.
  ASSERT_EQ(flock(other, LOCK_EX), 0);

  InstallOptions impatient;
  impatient.turn_patience = std::chrono::milliseconds(200);
  auto refused = install_bundle(archive_path(), bundle, impatient);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot replace " + bundle.string() +
                                 ": another launcher is installing an update there");
  EXPECT_EQ(testing::tree_of(bundle), old_tree);
  // Only the holder's lock file may remain: an install that gave up has staged nothing and must
  // not delete a file that another one holds.
  EXPECT_EQ(testing::entries_starting_with(bundle.parent_path(), "."),
            std::vector<std::string>{lock_file.filename().string()});

  InstallOptions waiting;
  std::vector<InstallStep> steps;
  waiting.on_step = [&](InstallStep step) {
    steps.push_back(step);
    if (step != InstallStep::kWaiting) return;
    // The other install ends as its holder does.
    unlink(lock_file.c_str());
    // Closing releases the lock. As the file was unlinked before, the waiting install can find
    // itself with a lock on a file that no longer has a name, and it must still go ahead.
    close(other);
  };
  auto installed = install_bundle(archive_path(), bundle, waiting);
  ASSERT_TRUE(installed) << installed.error();
  // kWaiting comes before kUnpacking, so nothing is staged until the turn is gained.
  EXPECT_EQ(steps, (std::vector<InstallStep>{InstallStep::kWaiting, InstallStep::kUnpacking,
                                             InstallStep::kUnpacked, InstallStep::kSwapped}));
  EXPECT_EQ(testing::tree_of(bundle), new_tree());
  expect_nothing_left_behind();
}

// Within one process the lock file keeps installs apart as well: two threads
// installing over one bundle at once both succeed, one after the other.
TEST_F(SelfUpdateTest, TwoThreadsInstallingAtOnceTakeTurns) {
  testing::write_archive(archive_path(), kNewer);
  // Atomic because the hook runs on both installing threads.
  std::atomic<int> waited = 0;
  InstallOptions options;
  options.on_step = [&](InstallStep step) {
    if (step == InstallStep::kWaiting) ++waited;
    // The first to unpack holds its turn until the other has found it taken.
    if (step == InstallStep::kUnpacking) {
      // The wait is bounded at about two seconds (2000 times 1 ms), so if nobody is made to wait
      // the test fails at the count below and does not hang. When the second install unpacks,
      // `waited` is already 1 and the loop ends at once.
      for (int i = 0; i < 2000 && waited == 0; ++i) usleep(1000);
    }
  };
  Result<void> outcomes[2];
  // Each thread writes its own element, and they are read only after join, so the results need no
  // lock.
  std::thread other([&] { outcomes[1] = install_bundle(archive_path(), bundle, options); });
  outcomes[0] = install_bundle(archive_path(), bundle, options);
  other.join();
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error();
  // Exactly one install found the turn taken; 0 would mean that they were not kept apart.
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(testing::tree_of(bundle), new_tree());
  expect_nothing_left_behind();
}

}  // namespace
}  // namespace tolmo::selfupdate
