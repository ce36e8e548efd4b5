// SPDX-License-Identifier: MIT
// The update by entries against a loopback host of the tests' own that
// logs every request and the bytes it sent (and nginx): what it fetches,
// and that the tree it leaves is the one applying every archive in turn
// leaves, which the same run makes against a host without ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "../../support/updater/content_host.h"
#include "../../support/updater/updater_test_support.h"
#include "commands/updater/download_control.h"
#include "commands/updater/download_update.h"
#include "commands/updater/plan/remote_archive.h"
#include "commands/updater/plan_update.h"
#include "commands/updater/repair_install.h"
#include "platform/curl_http_client.h"

namespace tolmo::updater {
namespace {

using test::Child;
using test::read_file;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

const std::string kFetching = "Fetching update metadata\u2026";

using Requests = std::vector<test::HostRequest>;

std::uint64_t sent(const Requests& requests, const std::string& path = "") {
  std::uint64_t total = 0;
  for (const auto& r : requests) {
    if (path.empty() || r.path == path) total += r.sent;
  }
  return total;
}

// Printable noise that deflate cannot shrink much.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('!' + random() % 94);
  return text;
}

std::string manifest_of(const test::ZipEntries& entries,
                        const std::set<std::string>& without = {}) {
  std::string text;
  for (const auto& [name, content] : entries) {
    if (!name.ends_with('/') && name != "manifest.txt" && !without.contains(name)) {
      text += name + "\n";
    }
  }
  return text;
}

// A base 1.0 and patches 1.1 to 1.3, each replacing the same big file and
// one small one; 1.2's manifest drops data/drop.txt and data/back.txt,
// 1.3 writes data/back.txt again and lists both. A base 2.0 holds 1.3's
// files but for one small file changed and one new.
class EntryUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_fixtures = new TempDir;
    const fs::path mac = s_fixtures->path() / "mac";
    test::ZipEntries base = {{"Tolmo.app/", ""},
                             {"Tolmo.app/Contents/MacOS/game", "exe 1.0"},
                             {"data/big.bin", noise(200000, 10)},
                             {"data/drop.txt", "drop 1.0"},
                             {"data/back.txt", "back 1.0"},
                             {"data/empty/", ""}};
    for (int i = 1; i <= 5; ++i) {
      base.push_back({"data/s" + std::to_string(i), "s 1.0 " + noise(3000, 100 + i)});
    }
    test::ZipEntries all = base;
    base.push_back({"manifest.txt", manifest_of(all)});
    test::make_zip(mac / "1.0.base.zip", base);
    test::make_zip(mac / "1.1.patch.zip", {{"data/big.bin", noise(200000, 11)},
                                           {"data/s1", "s 1.1 " + noise(3000, 111)},
                                           {"manifest.txt", manifest_of(all)}});
    test::make_zip(mac / "1.2.patch.zip",
                   {{"data/big.bin", noise(200000, 12)},
                    {"data/s2", "s 1.2 " + noise(3000, 112)},
                    {"manifest.txt", manifest_of(all, {"data/drop.txt", "data/back.txt"})}});
    test::make_zip(mac / "1.3.patch.zip", {{"Tolmo.app/Contents/MacOS/game", "exe 1.3"},
                                           {"data/big.bin", noise(200000, 13)},
                                           {"data/s3", "s 1.3 " + noise(3000, 113)},
                                           {"data/back.txt", "back 1.3"},
                                           {"manifest.txt", manifest_of(all)}});
    test::ZipEntries next = {{"Tolmo.app/", ""},
                             {"Tolmo.app/Contents/MacOS/game", "exe 1.3"},
                             {"data/big.bin", noise(200000, 13)},
                             {"data/back.txt", "back 1.3"},
                             {"data/s1", "s 1.1 " + noise(3000, 111)},
                             {"data/s2", "s 1.2 " + noise(3000, 112)},
                             {"data/s3", "s 1.3 " + noise(3000, 113)},
                             {"data/s4", "s 2.0 " + noise(3000, 204)},
                             {"data/s5", "s 1.0 " + noise(3000, 105)},
                             {"data/new.txt", "new 2.0"}};
    next.push_back({"manifest.txt", manifest_of(next)});
    test::make_zip(mac / "2.0.base.zip", next);
  }
  static void TearDownTestSuite() {
    delete s_fixtures;
    s_fixtures = nullptr;
  }

  void SetUp() override {
    fs::copy(s_fixtures->path() / "mac", root() / "mac", fs::copy_options::recursive);
  }

  const fs::path& root() const { return m_content.path(); }
  fs::path install() const { return m_installs.path() / "game"; }
  fs::path reference() const { return m_installs.path() / "reference"; }
  std::uint64_t archive_size(const std::string& name) const {
    return fs::file_size(root() / "mac" / name);
  }

  // A catalogue with latestVersion `latest` and currentBase `base`.
  void publish(const std::string& latest, const std::string& base = "1.0") {
    write_file(root() / "version-history.json", R"({"latestVersion": ")" + latest +
                                                    R"(", "currentBase": ")" + base +
                                                    R"(", "versions": [
                 {"version": "1.0", "type": "base"},
                 {"version": "1.1", "type": "patch", "previousVersion": "1.0"},
                 {"version": "1.2", "type": "patch", "previousVersion": "1.1"},
                 {"version": "1.3", "type": "patch", "previousVersion": "1.2"},
                 {"version": "2.0", "type": "base"}]})");
  }

  Result<void> run(const std::string& url, const fs::path& dir) {
    DownloadContext context{m_client, url, m_events, m_blocking};
    return download_update(context, dir.string());
  }
  Result<Json> plan(const std::string& url, const fs::path& dir) {
    DownloadContext context{m_client, url, m_events, m_blocking};
    return plan_update(context, dir.string());
  }

  // The paths at which two install folders differ, the launcher's own
  // record aside (its entries differ by how the files came).
  static std::vector<std::string> differences(const fs::path& a, const fs::path& b) {
    auto left = snapshot_tree(a), right = snapshot_tree(b);
    left.erase(".tolmo-record");
    right.erase(".tolmo-record");
    std::vector<std::string> paths;
    for (const auto& [path, what] : left) {
      auto other = right.find(path);
      if (other == right.end() || other->second != what) paths.push_back(path);
    }
    for (const auto& [path, what] : right) {
      if (!left.contains(path)) paths.push_back(path);
    }
    return paths;
  }

  // Installs base 1.0 into both folders, archive by archive.
  void install_base(test::ContentHost& whole) {
    publish("1.0");
    ASSERT_TRUE(run(whole.url(), install()));
    ASSERT_TRUE(run(whole.url(), reference()));
  }

  static Json whole_archives() { return {{"/mac/*", {{"ranges", false}}}}; }

  // The events as "phase message" lines, runs of one downloading message as
  // one line with its last progress and total.
  std::vector<std::string> phases() const {
    std::vector<std::string> lines;
    for (const auto& event : m_events.events()) {
      const Json& p = event.payload;
      std::string line = p["phase"].get<std::string>() + " " + p["message"].get<std::string>();
      if (p["phase"] == "downloading" && p["message"] != kFetching) {
        line += " " + std::to_string(p["progress"].get<std::uint64_t>()) + "/" +
                std::to_string(p["total"].get<std::uint64_t>());
        if (!lines.empty() && lines.back().starts_with(line.substr(0, line.rfind(' ')) + " ")) {
          lines.back() = line;
          continue;
        }
      }
      if (p["phase"] == "extracting") {
        line = "extracting " + std::to_string(p["progress"].get<std::uint64_t>()) + "/" +
               std::to_string(p["total"].get<std::uint64_t>());
        if (!lines.empty() && lines.back().starts_with("extracting ")) {
          lines.back() = line;
          continue;
        }
      }
      lines.push_back(line);
    }
    return lines;
  }

  static inline TempDir* s_fixtures = nullptr;
  TempDir m_content;
  TempDir m_installs;
  test::RecordingSink m_events;
  WorkerPool m_blocking{"test-blocking", 0, 4};
  platform::CurlHttpClient m_client;
};

TEST_F(EntryUpdateTest, APatchChainFetchesEachChangedFileOnceAndEndsAsTheArchivesInTurn) {
  test::ContentHost host(root());
  test::ContentHost whole(root(), whole_archives());
  install_base(whole);
  publish("1.3");
  ASSERT_TRUE(run(whole.url(), reference()));
  whole.take_requests("/mac/");
  host.take_requests("/mac/");

  Result<Json> cost = plan(host.url(), install());
  ASSERT_TRUE(cost) << cost.error();
  const std::uint64_t planning = sent(host.take_requests("/mac/"));
  m_events.clear();
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(install() / "data/drop.txt"));
  EXPECT_EQ(read_file(install() / "data/back.txt"), "back 1.3");
  EXPECT_EQ(read_file(install() / "version.txt"), "1.3");

  auto requests = host.take_requests("/mac/");
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path + " " + r.range);
    // 1.3 is needed nearly whole: it is fetched whole, streamed.
    if (r.path == "/mac/1.3.patch.zip" && r.range.empty()) continue;
    EXPECT_TRUE(r.range.starts_with("bytes="));
    EXPECT_EQ(r.range.find(','), std::string::npos);
    EXPECT_EQ(r.accept_encoding, "identity");
    EXPECT_EQ(r.status, 206);
  }
  // What plan_update said is what the run fetched, and its planning alone
  // fetched as much as the run's own planning.
  EXPECT_EQ((*cost)["download"].get<std::uint64_t>(), sent(requests));
  EXPECT_EQ((*cost)["archives"], 3);
  // The manifest on disk is 1.3's already: kept.
  EXPECT_EQ((*cost)["write"].get<std::uint64_t>(),
            200000u + 3 * 3006 + std::string("exe 1.3").size() + std::string("back 1.3").size());
  EXPECT_LE(planning, sent(requests));
  // The big file of 1.1 and 1.2 (160 kB deflated) is never fetched: of
  // them only the end of the archive, the manifest and one small file.
  EXPECT_LT(sent(requests, "/mac/1.1.patch.zip"), 30000u);
  EXPECT_LT(sent(requests, "/mac/1.2.patch.zip"), 30000u);
  EXPECT_LT(sent(requests), archive_size("1.3.patch.zip") + 60000u);
  // Today's run: every archive whole.
  EXPECT_LT(sent(requests) * 2, archive_size("1.1.patch.zip") + archive_size("1.2.patch.zip") +
                                    archive_size("1.3.patch.zip"));

  // One downloading run per archive fetched from, then one apply.
  auto lines = phases();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "downloading " + kFetching);
  EXPECT_TRUE(lines[1].starts_with("downloading Downloading v1.1\u2026 ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("downloading Downloading v1.2\u2026 ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("downloading Downloading v1.3\u2026 ")) << lines[3];
  for (int i = 1; i <= 3; ++i) {
    const std::string counts = lines[i].substr(lines[i].rfind(' ') + 1);
    EXPECT_EQ(counts.substr(0, counts.find('/')), counts.substr(counts.find('/') + 1));
  }
  // big.bin, s1, s2, s3, the executable and back.txt.
  EXPECT_EQ(lines[4], "extracting 6/6");
  EXPECT_EQ(lines[5], "done v1.3 ready");

  // Up to date: nothing planned, nothing fetched.
  m_events.clear();
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_TRUE(host.take_requests("/mac/").empty());
}

TEST_F(EntryUpdateTest, HostsThatDoNotServeRangesAsAskedGiveTheSameTree) {
  struct Case {
    const char* name;
    Json modes;
    // Archives fetched whole in the end.
    std::vector<std::string> whole;
  };
  const Case cases[] = {
      {"no ranges", whole_archives(), {"1.1.patch.zip", "1.2.patch.zip", "1.3.patch.zip"}},
      {"other bytes", {{"/mac/1.2.patch.zip", {{"corrupt", "all"}}}}, {"1.2.patch.zip"}},
      // A directory that is not served as asked: archive by archive.
      {"other length in Content-Range",
       {{"/mac/1.3.patch.zip", {{"content_range", "bytes {first}-{last}/1{size}"}}}},
       {"1.1.patch.zip", "1.2.patch.zip", "1.3.patch.zip"}},
      {"206 without Content-Range",
       {{"/mac/1.3.patch.zip", {{"content_range", ""}}}},
       {"1.1.patch.zip", "1.2.patch.zip", "1.3.patch.zip"}},
      {"no suffix ranges", {{"/mac/*", {{"suffix", "refuse"}}}}, {}},
      {"suffix answered whole", {{"/mac/*", {{"suffix", "ignore"}}}}, {}},
  };
  test::ContentHost whole(root(), whole_archives());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    fs::remove_all(reference(), ignored);
    install_base(whole);
    publish("1.3");
    ASSERT_TRUE(run(whole.url(), reference()));
    test::ContentHost host(root(), c.modes);
    ASSERT_TRUE(run(host.url(), install()));
    EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
    auto requests = host.take_requests("/mac/");
    for (const std::string& archive : c.whole) {
      EXPECT_GE(sent(requests, "/mac/" + archive), archive_size(archive)) << archive;
    }
    // Not asked for whole (a 200 the run stops reading still sends what
    // fits the connection's buffers, so bytes say little here).
    for (const auto& r : requests) {
      if (c.whole.empty() && r.path == "/mac/1.2.patch.zip") {
        EXPECT_FALSE(r.range.empty());
      }
    }
  }
}

TEST_F(EntryUpdateTest, WhatTheDiskHoldsRightIsKeptAndTheRestFetched) {
  test::ContentHost host(root());
  test::ContentHost whole(root(), whole_archives());
  publish("1.0");
  ASSERT_TRUE(run(whole.url(), reference()));
  // A copy of the game in an empty folder, from another machine: the
  // launcher's marker, the files, no version record. Some of it changed.
  fs::create_directories(install());
  for (const auto& entry : fs::directory_iterator(reference())) {
    const std::string name = entry.path().filename().string();
    if (name == "version.txt" || name == ".tolmo-record") continue;
    fs::copy(entry.path(), install() / name, fs::copy_options::recursive);
  }
  const std::string s5 = read_file(install() / "data/s5");
  std::string same_size = s5;
  same_size[100] = same_size[100] == 'x' ? 'y' : 'x';
  write_file(install() / "data/s5", same_size);
  write_file(install() / "data/s1", "the player's own edit");
  TempDir outside;
  write_file(outside.path() / "target", "not the game's");
  fs::remove(install() / "data/s4");
  fs::create_symlink(outside.path() / "target", install() / "data/s4");
  fs::permissions(install() / "data/s3", fs::perms(0600));
  fs::permissions(install() / "Tolmo.app/Contents/MacOS/game", fs::perms(0644));

  Result<Json> cost = plan(host.url(), install());
  ASSERT_TRUE(cost) << cost.error();
  host.take_requests("/mac/");
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  EXPECT_EQ(read_file(outside.path() / "target"), "not the game's");
  auto requests = host.take_requests("/mac/");
  EXPECT_EQ((*cost)["download"].get<std::uint64_t>(), sent(requests));
  EXPECT_EQ((*cost)["write"].get<std::uint64_t>(), 3u * 3006);
  // Three small files and the end of the archive, not the big file.
  EXPECT_LT(sent(requests), 30000u);

  // A file kept as it stood is repaired from its newest entry, whose data
  // the record does not place until the repair reads its local header.
  write_file(install() / "data/s2", "damaged");
  DownloadContext context{m_client, host.url(), m_events, m_blocking};
  Result<Json> repaired = repair_install_command(context, install().string());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["repaired"], Json::array({"data/s2"}));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  host.take_requests("/mac/");

  // The same copy unchanged: the directory alone.
  fs::remove(install() / "version.txt");
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  EXPECT_LE(sent(host.take_requests("/mac/")), kFirstTail + 1000);
}

TEST_F(EntryUpdateTest, ANewBaseFetchesOnlyWhatDiffersFromTheInstall) {
  test::ContentHost host(root());
  test::ContentHost whole(root(), whole_archives());
  install_base(whole);
  publish("1.3");
  ASSERT_TRUE(run(whole.url(), install()));
  ASSERT_TRUE(run(whole.url(), reference()));
  publish("2.0", "2.0");
  ASSERT_TRUE(run(whole.url(), reference()));
  host.take_requests("/mac/");
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0");
  EXPECT_LT(sent(host.take_requests("/mac/")), archive_size("2.0.base.zip") / 5);
}

TEST_F(EntryUpdateTest, ARunEndedDuringTheApplyIsFinishedByTheNext) {
  test::ContentHost host(root());
  test::ContentHost whole(root(), whole_archives());
  install_base(whole);
  publish("1.3");
  ASSERT_TRUE(run(whole.url(), reference()));
  // The apply fails part way: a folder where a later file must go.
  fs::remove(install() / "data/s3");
  fs::create_directories(install() / "data/s3/in-the-way");
  auto outcome = run(host.url(), install());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(read_file(install() / "version.txt"), "1.0");
  EXPECT_EQ(read_file(install() / "data/big.bin"), noise(200000, 13));
  fs::remove_all(install() / "data/s3");
  host.take_requests("/mac/");
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  // What the first run put in place is not fetched again: the ends of
  // the archives and the two small files left.
  EXPECT_LT(sent(host.take_requests("/mac/")), 3 * kFirstTail + 10000u);
}

// A run stopped while it plans or fetches entries ends at once, in the
// words of the player's hand (a quit leaves it interrupted), with the game
// as it was; the next run takes up the entries it staged and ends as a
// clean one does. A cancel leaves nothing of it behind.
TEST_F(EntryUpdateTest, PauseCancelAndQuitStopTheRunBeforeItChangesTheGame) {
  using namespace std::chrono_literals;
  test::ContentHost host(root());
  test::ContentHost whole(root(), whole_archives());
  // About 50 kB/s: planning takes a second, the entries some seconds more.
  test::ContentHost paced(root(), {{"/mac/*", {{"piece", 1024}, {"pause", 0.02}}}});
  install_base(whole);
  publish("1.3");
  ASSERT_TRUE(run(whole.url(), reference()));
  const auto game = [this] {
    auto tree = snapshot_tree(install());
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with(".patch_tmp"); });
    return tree;
  };
  const auto before = game();

  struct Case {
    const char* name;
    StopReason reason;
    bool fetching_entries;  // past 1.1's entries; else while planning
    std::string outcome;
    std::string state;  // after it ended
  };
  const Case cases[] = {
      {"pause, planning", StopReason::Paused, false, "Download paused", "paused"},
      {"cancel, planning", StopReason::Cancelled, false, "Download cancelled", "idle"},
      {"cancel, entries", StopReason::Cancelled, true, "Download cancelled", "idle"},
      {"quit, entries", StopReason::Quit, true, platform::kTransferStoppedText, "interrupted"},
      {"pause, entries", StopReason::Paused, true, "Download paused", "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRegistry runs;
    const auto status = [&] {
      auto got = download_status(runs, install().string());
      EXPECT_TRUE(got) << got.error();
      return got ? *got : Json();
    };
    auto running = std::async(std::launch::async, [&] {
      DownloadContext context{m_client, paced.url(), m_events, m_blocking};
      context.downloads = &runs;
      return download_update(context, install().string());
    });
    bool under_way = false;
    for (int i = 0; i < 1000 && !under_way; ++i) {
      std::this_thread::sleep_for(10ms);
      Json now = status();
      const std::string version = now["version"].get<std::string>();
      under_way =
          now["state"] == "running" && (!c.fetching_entries || (version != "" && version != "1.1"));
    }
    ASSERT_TRUE(under_way);
    if (!c.fetching_entries) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status()["state"], "running");

    const auto asked = std::chrono::steady_clock::now();
    switch (c.reason) {
      case StopReason::Paused:
        ASSERT_TRUE(pause_download(runs, install().string()));
        break;
      case StopReason::Cancelled:
        ASSERT_TRUE(cancel_download(runs, install().string()));
        break;
      default:
        runs.stop_all(c.reason, 2s);
    }
    ASSERT_EQ(running.wait_until(asked + 500ms), std::future_status::ready);
    Result<void> outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.outcome);
    EXPECT_EQ(game(), before);
    EXPECT_EQ(read_file(install() / "version.txt"), "1.0");
    EXPECT_EQ(status()["state"], c.state);
    if (c.reason == StopReason::Cancelled) {
      EXPECT_FALSE(fs::exists(install() / ".patch_tmp"));
    }
  }

  // 1.1's small file was staged before the pause: of 1.1 only what
  // planning reads is fetched.
  host.take_requests("/mac/");
  ASSERT_TRUE(plan(host.url(), install()));
  const std::size_t planning = host.take_requests("/mac/1.1.patch.zip").size();
  ASSERT_TRUE(run(host.url(), install()));
  EXPECT_EQ(host.take_requests("/mac/1.1.patch.zip").size(), planning);
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp"));
}

TEST_F(EntryUpdateTest, NginxServesTheEntriesToo) {
  test::Nginx nginx(root());
  test::ContentHost whole(root(), whole_archives());
  install_base(whole);
  publish("1.3");
  ASSERT_TRUE(run(whole.url(), reference()));
  nginx.take_requests();
  ASSERT_TRUE(run(nginx.url(), install()));
  EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
  std::uint64_t total = 0;
  for (const auto& r : nginx.take_requests("/mac/")) {
    if (r.path != "/mac/1.3.patch.zip" || !r.range.empty()) {
      EXPECT_EQ(r.status, 206) << r.path << " " << r.range;
    }
    total += r.sent;
  }
  EXPECT_LT(total, archive_size("1.3.patch.zip") + 60000u);
}

// Under a content key: the catalogue signed, every archive hashed and its
// entry index pinned by the publisher's tool.
class SignedEntryUpdateTest : public EntryUpdateTest {
 protected:
  void SetUp() override {
    EntryUpdateTest::SetUp();
    const fs::path pub = m_keys.path() / "content.pub";
    shell("minisign -G -W -p '" + pub.string() + "' -s '" + secret().string() + "' >/dev/null");
    shell("base64 -w0 '" + pub.string() + "' > '" + pub.string() + ".b64'");
    m_pubkey = read_file(pub.string() + ".b64");
  }

  static void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  fs::path secret() const { return m_keys.path() / "content.key"; }
  fs::path catalogue_file() const { return root() / "version-history.json"; }

  // The catalogue with hashes, pins and a fresh signature.
  void publish_signed(const std::string& latest) {
    publish(latest);
    shell("python3 " TOLMO_SOURCE_DIR "/tools/publish/tolmo-publish-catalogue '" +
          catalogue_file().string() + "' --sign '" + secret().string() + "' >/dev/null");
  }
  // Signs the catalogue as it stands, after an edit, newer than before.
  void sign_again() {
    shell("minisign -S -s '" + secret().string() + "' -m '" + catalogue_file().string() +
          "' -t timestamp:$(( $(date +%s) + " + std::to_string(++m_signed) + " )) >/dev/null");
  }

  Result<void> run_signed(const std::string& url, const fs::path& dir) {
    DownloadContext context{m_client, url, m_events, m_blocking};
    context.content_pubkey = m_pubkey;
    context.data_dir = m_data.path();
    return download_update(context, dir.string());
  }

  TempDir m_keys;
  TempDir m_data;
  std::string m_pubkey;
  int m_signed = 0;
};

TEST_F(SignedEntryUpdateTest, EntriesAreTakenByRangeOnlyWithAnIndexThatMatchesItsPin) {
  const std::string index = "/mac/1.1.patch.zip.entries.json";
  struct Case {
    const char* name;
    std::function<void()> edit;
    bool by_entries;
  };
  const Case cases[] = {
      {"pinned", [] {}, true},
      {"index missing", [&] { fs::remove(root() / index.substr(1)); }, false},
      {"index tampered",
       [&] {
         std::string text = read_file(root() / index.substr(1));
         text.replace(text.find("\"size\": ") + 8, 1, "9");
         write_file(root() / index.substr(1), text);
       },
       false},
      {"index not pinned",
       [&] {
         Json catalogue = Json::parse(read_file(catalogue_file()));
         for (Json& entry : catalogue["versions"]) entry.erase("entryIndex");
         write_file(catalogue_file(), catalogue.dump());
         sign_again();
       },
       false},
  };
  test::ContentHost whole(root(), whole_archives());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    fs::remove_all(reference(), ignored);
    install_base(whole);
    ASSERT_TRUE(run(whole.url(), reference()));
    publish("1.3");
    ASSERT_TRUE(run(whole.url(), reference()));
    publish_signed("1.3");
    c.edit();
    test::ContentHost host(root());
    ASSERT_TRUE(run_signed(host.url(), install()));
    EXPECT_EQ(differences(install(), reference()), std::vector<std::string>{});
    auto requests = host.take_requests("/mac/");
    const std::uint64_t from_patch = sent(requests, "/mac/1.1.patch.zip");
    if (c.by_entries) {
      EXPECT_LT(from_patch, 30000u);
    } else {
      EXPECT_EQ(from_patch, archive_size("1.1.patch.zip"));
    }
  }
}

// After publication the bytes of data/s2 (stored) in the host's 1.2 are
// changed in place, four of them chosen to keep the CRC-32: size, CRC and
// directory stay, only the SHA-256 tells. Those bytes are never written,
// and the run fails as the archive taken whole fails its pinned digest.
TEST_F(SignedEntryUpdateTest, AnEntryWhoseDigestDiffersFromItsIndexIsNeverWritten) {
  test::ContentHost whole(root(), whole_archives());
  install_base(whole);
  const fs::path patch = root() / "mac/1.2.patch.zip";
  const std::string python = "python3 - '" + patch.string() + "' ";
  // data/s2 stored, so that its bytes can be changed where they lie.
  shell(python + R"(<<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    entries = [(i.filename, z.read(i)) for i in z.infolist()]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in entries:
        z.writestr(name, data, compress_type=zipfile.ZIP_STORED if name == "data/s2" else None)
PY)");
  publish_signed("1.3");
  const std::uintmax_t size = fs::file_size(patch);
  shell(python + R"(<<'PY'
import sys, zipfile, zlib
path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    info = z.getinfo("data/s2")
    original = z.read(info)
blob = bytearray(open(path, "rb").read())
at = info.header_offset
start = at + 30 + int.from_bytes(blob[at + 26:at + 28], "little") + \
    int.from_bytes(blob[at + 28:at + 30], "little")
forged = bytearray(original)
forged[20] ^= 1
forged[10:14] = bytes(4)
# The CRC is affine in the 32 bits at 10..13: solve for them over GF(2).
base = zlib.crc32(bytes(forged))
basis = []
for bit in range(32):
    trial = bytearray(forged)
    trial[10 + bit // 8] ^= 1 << (bit % 8)
    value, mask = zlib.crc32(bytes(trial)) ^ base, 1 << bit
    for bv, bm in basis:
        if value ^ bv < value:
            value, mask = value ^ bv, mask ^ bm
    if value:
        basis.append((value, mask))
        basis.sort(reverse=True)
target, solution = zlib.crc32(original) ^ base, 0
for bv, bm in basis:
    if target ^ bv < target:
        target, solution = target ^ bv, solution ^ bm
assert target == 0
for bit in range(32):
    if solution >> bit & 1:
        forged[10 + bit // 8] ^= 1 << (bit % 8)
assert zlib.crc32(bytes(forged)) == info.CRC and forged != original
blob[start:start + len(forged)] = forged
open(path, "wb").write(blob)
PY)");
  ASSERT_EQ(fs::file_size(patch), size);

  const std::string before = read_file(install() / "data/s2");
  test::ContentHost host(root());
  auto outcome = run_signed(host.url(), install());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("The download of " + host.url() +
                                          "/mac/1.2.patch.zip is damaged: expected SHA-256 "))
      << outcome.error();
  EXPECT_TRUE(read_file(install() / "data/s2") == before);
  EXPECT_EQ(read_file(install() / "version.txt"), "1.0");
  EXPECT_TRUE(read_file(install() / "data/big.bin") == noise(200000, 10));
  // Fetched by range first, then whole.
  auto requests = host.take_requests("/mac/1.2.patch.zip");
  std::erase_if(requests, [](const auto& r) { return r.path != "/mac/1.2.patch.zip"; });
  ASSERT_GE(requests.size(), 2u);
  EXPECT_FALSE(requests.front().range.empty());
  EXPECT_TRUE(requests.back().range.empty());
}

}  // namespace
}  // namespace tolmo::updater
