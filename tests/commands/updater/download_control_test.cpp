// SPDX-License-Identifier: MIT
// The player's hand on a download run: pause keeps what arrived and the next
// run continues it, cancel deletes it, and the status tells the run as it
// stands, from this process or another. Against the tests' content host,
// paced so that a run is under way long enough to be acted on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "../../support/updater/content_host.h"
#include "../../support/updater/updater_test_support.h"
#include "commands/updater/download_control.h"
#include "commands/updater/download_update.h"
#include "commands/updater/transfer/resume_record.h"
#include "platform/curl_http_client.h"

namespace tolmo::updater {
namespace {

using test::ContentHost;
using test::read_file;
using test::RecordingSink;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kArchive = "/mac/2.0.0.base.zip";

std::string noise(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// Waits up to 10 s for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool is_outcome(const std::string& line) {
  Json value = Json::parse(line, nullptr, false);
  return value.is_object() && (value.contains("ok") || value.contains("error"));
}

class DownloadControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(archive().parent_path());
    test::make_zip(archive(), {{"data/big.bin", noise(1'600'000, 3)},
                               {"data/a.txt", "a 2.0.0"},
                               {"manifest.txt", "data/big.bin\ndata/a.txt\n"}});
    // An hour old: its Last-Modified is a strong validator.
    fs::last_write_time(archive(), fs::file_time_type::clock::now() - 3600s);
    m_size = fs::file_size(archive());
    publish(true);
    TempDir elsewhere;
    ContentHost host(root());
    DownloadContext context{m_client, host.url(), m_events, m_blocking};
    ASSERT_TRUE(download_update(context, (elsewhere.path() / "game").string()));
    m_reference = game_tree(elsewhere.path() / "game");
  }

  void publish(bool pinned) {
    std::string digest;
    {
      FILE* pipe = ::popen(("sha256sum '" + archive().string() + "'").c_str(), "r");
      char hex[65] = {};
      ASSERT_EQ(std::fread(hex, 1, 64, pipe), 64u);
      ::pclose(pipe);
      digest = hex;
    }
    Json base = {{"version", "2.0.0"}, {"type", "base"}};
    if (pinned) base.update({{"sha256", digest}, {"size", m_size}});
    write_file(
        root() / "version-history.json",
        Json{{"latestVersion", "2.0.0"}, {"currentBase", "2.0.0"}, {"versions", {base}}}.dump());
  }

  static std::map<std::string, std::string> game_tree(const fs::path& dir) {
    auto tree = snapshot_tree(dir);
    tree.erase(".tolmo-install");
    return tree;
  }

  // A paced host: about 0.8 MB/s, so a run lasts a second or more.
  static Json paced(Json validators) {
    validators["piece"] = 8192;
    validators["pause"] = 0.01;
    return validators;
  }

  // download_update with the registry, on its own thread.
  std::future<Result<void>> start(const std::string& url) {
    return std::async(std::launch::async, [this, url] {
      DownloadContext context{m_client, url, m_events, m_blocking};
      context.downloads = &m_runs;
      context.retry_waits = {};
      return download_update(context, install().string());
    });
  }
  // Waits until the run has written at least a quarter of the archive.
  void wait_for_a_quarter() {
    ASSERT_TRUE(eventually([this] { return staged_size() >= m_size / 4; }));
  }

  Json status() {
    auto got = download_status(m_runs, install().string());
    EXPECT_TRUE(got) << got.error();
    return got ? *got : Json();
  }

  fs::path root() const { return m_content.path(); }
  fs::path archive() const { return root() / "mac/2.0.0.base.zip"; }
  fs::path install() const { return m_install.path() / "game"; }
  fs::path staging() const { return install() / ".patch_tmp"; }
  fs::path staged() const { return staging() / "2.0.0.zip"; }
  std::uint64_t staged_size() const {
    std::error_code error;
    auto size = fs::file_size(staged(), error);
    return error ? 0 : size;
  }

  TempDir m_content;
  TempDir m_install;
  std::uint64_t m_size = 0;
  std::map<std::string, std::string> m_reference;
  RecordingSink m_events;
  WorkerPool m_blocking{"test-blocking", 0, 2};
  platform::CurlHttpClient m_client;
  DownloadRegistry m_runs;
};

// A pause stops the run, which fails "Download paused" and keeps the
// archive's bytes, its resume record and the pause mark, for archives the
// catalogue pins and for those it does not, with either validator. The
// next run asks for exactly the rest and installs what an uninterrupted run
// does.
TEST_F(DownloadControlTest, PauseKeepsWhatArrivedAndTheNextRunContinuesIt) {
  struct Case {
    const char* name;
    bool pinned;
    Json validators;
  };
  const Case cases[] = {
      {"pinned, etag", true, {{"etag", "strong"}}},
      {"pinned, last-modified", true, {{"last_modified", "file"}}},
      {"unpinned, etag", false, {{"etag", "strong"}}},
      {"unpinned, last-modified", false, {{"last_modified", "file"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    publish(c.pinned);
    ContentHost host(root(), {{kArchive, paced(c.validators)}});

    auto run = start(host.url());
    wait_for_a_quarter();
    Json running = status();
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["run"], "download");
    EXPECT_EQ(running["version"], "2.0.0");
    EXPECT_EQ(running["total"], m_size);

    auto paused = pause_download(m_runs, install().string());
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(*paused, Json(nullptr));
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    Result<void> outcome = run.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Download paused");

    const std::uint64_t kept = staged_size();
    EXPECT_GE(kept, m_size / 4);
    EXPECT_LT(kept, m_size);
    EXPECT_TRUE(fs::exists(resume_record_path(staged())));
    EXPECT_EQ(read_file(staging() / "paused"), "paused\n");
    EXPECT_FALSE(fs::exists(install() / "version.txt"));
    EXPECT_EQ(
        status(),
        Json({{"state", "paused"}, {"version", "2.0.0"}, {"received", kept}, {"total", m_size}}));
    host.take_requests(kArchive);

    ASSERT_TRUE(start(host.url()).get());
    auto requests = host.take_requests(kArchive);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(game_tree(install()), m_reference);
    EXPECT_EQ(status()["state"], "idle");
  }
}

// Entries staged before a pause stay with an index; the run that continues
// the archive puts those very files in place (their inodes show it) rather
// than decoding them again, and decodes one whose staged file was changed.
TEST_F(DownloadControlTest, EntriesStagedBeforeAPauseAreUsedByTheContinuation) {
  test::ZipEntries entries;
  std::string manifest;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "data/f" + std::to_string(i) + ".bin";
    entries.push_back({name, noise(40'000, 100 + i)});
    manifest += name + "\n";
  }
  entries.push_back({"manifest.txt", manifest});
  test::make_zip(archive(), entries);
  fs::last_write_time(archive(), fs::file_time_type::clock::now() - 3600s);
  m_size = fs::file_size(archive());
  publish(true);
  {
    TempDir elsewhere;
    ContentHost plain(root());
    DownloadContext context{m_client, plain.url(), m_events, m_blocking};
    ASSERT_TRUE(download_update(context, (elsewhere.path() / "game").string()));
    m_reference = game_tree(elsewhere.path() / "game");
  }
  ContentHost host(root(), {{kArchive, paced({{"etag", "strong"}})}});
  auto run = start(host.url());
  ASSERT_TRUE(eventually([this] { return staged_size() >= m_size / 2; }));
  ASSERT_TRUE(pause_download(m_runs, install().string()));
  EXPECT_EQ(run.get().error(), "Download paused");

  const fs::path folder = staging() / "2.0.0.staged";
  ASSERT_TRUE(fs::exists(folder / "index"));
  std::set<ino_t> kept;
  fs::path changed;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename() == "index") continue;
    if (!changed.empty()) {
      struct stat info {};
      ASSERT_EQ(::stat(item.path().c_str(), &info), 0);
      kept.insert(info.st_ino);
    } else {
      changed = item.path();
    }
  }
  ASSERT_GE(kept.size(), 5u);
  // One staged file changed behind the launcher's back: decoded again (the
  // reference tree shows it).
  write_file(changed, "changed");

  ASSERT_TRUE(start(host.url()).get());
  EXPECT_EQ(game_tree(install()), m_reference);
  std::size_t placed = 0;
  for (const auto& item : fs::directory_iterator(install() / "data")) {
    struct stat info {};
    ::stat(item.path().c_str(), &info);
    placed += kept.count(info.st_ino);
  }
  EXPECT_EQ(placed, kept.size());
}

// Cancel stops a running run ("Download cancelled") and deletes what it
// kept; a paused download's kept bytes go the same way. Either leaves the
// game as it was, and nothing to pause.
TEST_F(DownloadControlTest, CancelDeletesTheKeptBytesRunningOrPaused) {
  ContentHost host(root(), {{kArchive, paced({{"etag", "strong"}})}});
  EXPECT_EQ(pause_download(m_runs, install().string()).error(),
            "No download is running for this install directory");
  EXPECT_EQ(status(), Json({{"state", "idle"}, {"version", ""}, {"received", 0}, {"total", 0}}));

  for (bool paused_first : {false, true}) {
    SCOPED_TRACE(paused_first ? "paused" : "running");
    auto run = start(host.url());
    wait_for_a_quarter();
    if (paused_first) {
      ASSERT_TRUE(pause_download(m_runs, install().string()));
      EXPECT_EQ(run.get().error(), "Download paused");
      EXPECT_EQ(status()["state"], "paused");
    }
    auto cancelled = cancel_download(m_runs, install().string());
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, Json(nullptr));
    if (!paused_first) {
      ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(run.get().error(), "Download cancelled");
    }
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(snapshot_tree(install()).count("version.txt"), 0u);
    EXPECT_EQ(status()["state"], "idle");
    EXPECT_EQ(pause_download(m_runs, install().string()).error(),
              "No download is running for this install directory");
  }
  // Nothing kept: cancel has nothing to do.
  EXPECT_TRUE(cancel_download(m_runs, install().string()));
}

// A run that broke off (here: the host cut it) leaves its bytes
// "interrupted", not paused.
TEST_F(DownloadControlTest, ABrokenRunIsInterrupted) {
  ContentHost host(root(), {{kArchive, {{"etag", "strong"}, {"cut_at", {m_size / 2}}}}});
  ASSERT_FALSE(start(host.url()).get());
  EXPECT_EQ(status(), Json({{"state", "interrupted"},
                            {"version", "2.0.0"},
                            {"received", m_size / 2},
                            {"total", m_size}}));
}

// Another process's run: its status is read from here while it holds the
// folder; paused there, the download is continued by a third process.
TEST_F(DownloadControlTest, StatusAndResumeAcrossProcesses) {
  ContentHost host(root(), {{kArchive, paced({{"etag", "strong"}})}});
  const std::vector<std::string> options = {TOLMO_BINARY_DIR "/tools/tolmo-invoke",
                                            "--content-url",
                                            host.url(),
                                            "--content-pubkey",
                                            "",
                                            "--keychain",
                                            "memory"};
  std::vector<std::string> session = options;
  session.push_back("--session");
  auto started = tolmo::testing::ChildProcess::start({session, {}});
  ASSERT_TRUE(started) << started.error();
  tolmo::testing::ChildProcess& invoke = **started;
  const Json dir = {{"installDir", install().string()}};
  ASSERT_TRUE(invoke.send_line(
      Json{{"cmd", "download_update"}, {"args", dir}, {"id", 1}, {"async", true}}.dump()));
  wait_for_a_quarter();

  // This process runs nothing there: what it sees is the other's run.
  Json running = status();
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["run"], "download");
  EXPECT_EQ(running["version"], "2.0.0");
  EXPECT_EQ(running["total"], m_size);
  EXPECT_GT(running["received"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(pause_download(m_runs, install().string()).error(),
            "No download is running for this install directory");

  ASSERT_TRUE(invoke.send_line(Json{{"cmd", "pause_download"}, {"args", dir}}.dump()));
  std::vector<Json> outcomes;
  for (int i = 0; i < 2; ++i) {
    auto line = invoke.wait_for_line(is_outcome);
    ASSERT_TRUE(line) << line.error();
    outcomes.push_back(Json::parse(*line));
  }
  std::sort(outcomes.begin(), outcomes.end(),
            [](const Json& a, const Json& b) { return a.value("id", 0) < b.value("id", 0); });
  EXPECT_EQ(outcomes[0], Json({{"ok", nullptr}}));
  EXPECT_EQ(outcomes[1].value("id", 0), 1);
  EXPECT_EQ(outcomes[1].value("error", ""), "Download paused");
  invoke.close_input();
  ASSERT_TRUE(invoke.wait_for_exit());

  Json paused = status();
  EXPECT_EQ(paused["state"], "paused");
  const std::uint64_t kept = paused["received"].get<std::uint64_t>();
  EXPECT_EQ(kept, staged_size());
  host.take_requests(kArchive);

  std::vector<std::string> resume = options;
  resume.insert(resume.end(), {"download_update", dir.dump()});
  auto resumed = tolmo::testing::ChildProcess::start({resume, {}});
  ASSERT_TRUE(resumed) << resumed.error();
  auto exit_status = (*resumed)->wait_for_exit();
  ASSERT_TRUE(exit_status) << exit_status.error();
  EXPECT_EQ(*exit_status, 0);
  auto requests = host.take_requests(kArchive);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 206);
  EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(game_tree(install()), m_reference);
  EXPECT_EQ(status()["state"], "idle");
}

}  // namespace
}  // namespace tolmo::updater
