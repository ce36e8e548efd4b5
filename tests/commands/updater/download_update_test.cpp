// SPDX-License-Identifier: MIT
#include "commands/updater/download_update.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "../../support/updater/content_host.h"
#include "../../support/updater/updater_test_support.h"
#include "commands/updater/check_version.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/record/install_record.h"
#include "platform/curl_http_client.h"

// Watches the run's syncfs calls: this definition stands in for the C
// library's in this test program, notes what the install directory held at
// that moment, then does the real call.
namespace {
// The mutex guards on_sync, which a test sets on its own thread while syncfs may be called from
// another. The callback runs with the mutex held, so it must not itself reach syncfs or lock the
// mutex again: std::mutex is not recursive.
struct SyncWatch {
  std::mutex mutex;
  std::function<void()> on_sync;  // set while a test watches
};
// A global, because syncfs takes nothing but a descriptor and so has no way to be handed a test's
// state.
SyncWatch g_sync_watch;
}  // namespace

// C linkage and the exact signature make the launcher's calls bind to this definition. Being
// noexcept, it ends the program if on_sync throws, so a callback that reads files must first make
// sure they exist.
extern "C" int syncfs(int fd) noexcept {
  using RealSyncfs = int (*)(int);
  // RTLD_NEXT looks the name up in the libraries after this program, which yields the C library's
  // function; a plain call to syncfs here would recurse without end. The static is resolved once,
  // on the first call, and its initialisation is thread-safe.
  static const auto real = reinterpret_cast<RealSyncfs>(dlsym(RTLD_NEXT, "syncfs"));
  {
    // The inner block releases the mutex before the real call, so a slow flush does not hold up a
    // test that wants to set or clear the callback.
    std::lock_guard lock(g_sync_watch.mutex);
    if (g_sync_watch.on_sync) g_sync_watch.on_sync();
  }
  // The real result is handed back unchanged, so the code under test sees a failing sync as it
  // would without the watch.
  return real(fd);
}

namespace tolmo::updater {
namespace {

using test::ContentHost;
using test::Nginx;
using test::read_file;
using test::RecordingSink;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The metadata fetch and the archive downloads share the phase "downloading"; this message is what
// tells them apart in condensed_events().
const std::string kFetching = "Fetching update metadata\u2026";

// A demo game of three versions: base 2.0.0, patches 2.0.1 and 2.0.2. The
// last patch drops data/old/ and ships a new manifest.
class DownloadUpdateTest : public ::testing::Test {
 protected:
  // Zips are built once for the whole suite and never changed afterwards; SetUp() copies them into
  // a folder of the test's own, so a test may delete or overwrite an archive without touching the
  // next one's.
  static void SetUpTestSuite() {
    s_fixtures = new TempDir;
    const fs::path mac = s_fixtures->path() / "mac";
    // Lists the five files of the base but not manifest.txt itself, which nevertheless survives
    // the clean-up, as the first test's reference tree shows.
    const std::string manifest_200 =
        "Tolmo.app/Contents/MacOS/Tolmo\nTolmo.app/Contents/Info.plist\n"
        "x.app/Contents/MacOS/tool\ndata/a.txt\ndata/old/gone.txt\n";
    // Seven entries, the bare folder "Tolmo.app/" and manifest.txt included; this is where the
    // "(1/7)" to "(7/7)" of the extraction events come from. Adding an entry here changes those
    // expectations.
    test::make_zip(mac / "2.0.0.base.zip", {{"Tolmo.app/", ""},
                                            {"Tolmo.app/Contents/MacOS/Tolmo", "exe 2.0.0"},
                                            {"Tolmo.app/Contents/Info.plist", "plist"},
                                            {"x.app/Contents/MacOS/tool", "tool"},
                                            {"data/a.txt", "a 2.0.0"},
                                            {"data/old/gone.txt", "gone"},
                                            {"manifest.txt", manifest_200}});
    // One entry and no manifest: a patch may leave the file list alone. Its content "a 2.0.1" has
    // to outlast the next patch, which does not carry data/a.txt.
    test::make_zip(mac / "2.0.1.patch.zip", {{"data/a.txt", "a 2.0.1"}});
    // Three entries, hence "(3/3)". The manifest adds data/b.txt and leaves out data/old/gone.txt,
    // so the file goes although no archive says "delete"; it still lists data/a.txt and
    // Info.plist, which this archive does not contain but the folder must keep.
    test::make_zip(mac / "2.0.2.patch.zip",
                   {{"Tolmo.app/Contents/MacOS/Tolmo", "exe 2.0.2"},
                    {"data/b.txt", "b 2.0.2"},
                    {"manifest.txt",
                     "Tolmo.app/Contents/MacOS/Tolmo\nTolmo.app/Contents/Info.plist\n"
                     "x.app/Contents/MacOS/tool\ndata/a.txt\ndata/b.txt\n"}});
  }
  static void TearDownTestSuite() {
    delete s_fixtures;
    s_fixtures = nullptr;
  }

  // Each test gets its own copy of the content host's files.
  void SetUp() override {
    fs::copy(s_fixtures->path() / "mac", root() / "mac", fs::copy_options::recursive);
    // currentBase lies two patches behind latestVersion, and previousVersion links the chain
    // 2.0.0, 2.0.1, 2.0.2. A first run on an empty folder therefore stops at 2.0.0, and a second
    // run applies both patches.
    write_catalogue(R"({"latestVersion": "2.0.2", "currentBase": "2.0.0", "versions": [
        {"version": "2.0.0", "type": "base"},
        {"version": "2.0.1", "type": "patch", "previousVersion": "2.0.0"},
        {"version": "2.0.2", "type": "patch", "previousVersion": "2.0.1"}]})");
  }

  const fs::path& root() const { return m_content.path(); }
  // Neither "Games" nor "Tolmo" exists at the start, so a run has to make both. Failure tests rely
  // on this: they expect "Tolmo" to be gone again and "Games" to remain.
  fs::path install() const { return m_install.path() / "Games" / "Tolmo"; }
  void write_catalogue(const std::string& text) {
    write_file(root() / "version-history.json", text);
  }

  // Blocks until the run has ended. The context is rebuilt for each call around the fixture's
  // shared client, pool and event sink, so events of successive runs pile up in m_events until a
  // test clears them.
  Result<void> run(const std::string& content_url,
                   platform::TransferLimits limits = kContentTransferLimits) {
    DownloadContext context{m_client, content_url, m_events, m_blocking, limits};
    return download_update(context, install().string());
  }

  // The events as "phase progress/total message" lines.
  std::vector<std::string> event_lines() const {
    std::vector<std::string> lines;
    for (const auto& event : m_events.events()) {
      EXPECT_EQ(event.name, "update_progress");
      const Json& p = event.payload;
      lines.push_back(p["phase"].get<std::string>() + " " +
                      std::to_string(p["progress"].get<std::uint64_t>()) + "/" +
                      std::to_string(p["total"].get<std::uint64_t>()) + " " +
                      p["message"].get<std::string>());
    }
    return lines;
  }

  // Consecutive "downloading" events of one archive collapse to one line:
  // "download <message> <last progress>/<total>" after checking that the
  // progress grows and the total stays.
  std::vector<std::string> condensed_events() const {
    // `message`, `last` and `total` describe the archive whose events are being gathered; an empty
    // message means none is. For progress 100, 250, 400 of 400 the three events become one line
    // ending in "400/400", whatever number of pieces the network delivered.
    std::vector<std::string> lines;
    std::string message;
    std::uint64_t last = 0, total = 0;
    // Writes the pending archive line, if there is one, and marks it as written by emptying the
    // message, so a second flush in a row adds nothing.
    auto flush = [&] {
      if (!message.empty()) {
        lines.push_back("download " + message + " " + std::to_string(last) + "/" +
                        std::to_string(total));
      }
      message.clear();
    };
    for (const auto& event : m_events.events()) {
      const Json& p = event.payload;
      std::string msg = p["message"];
      if (p["phase"] == "downloading" && msg != kFetching) {
        std::uint64_t progress = p["progress"], t = p["total"];
        if (msg == message) {
          // Strictly greater: two events with the same progress fail the test, not just a step
          // backwards. The first event of an archive has nothing to be compared with and is taken
          // as it is.
          EXPECT_GT(progress, last);
          EXPECT_EQ(t, total);
        } else {
          // A new message means the next archive has begun without any other event between, so the
          // previous one's line must be written before its figures are overwritten.
          flush();
          message = msg;
        }
        last = progress;
        total = t;
        continue;
      }
      // Flushing before the other event is added keeps the lines in the order of the events: the
      // download first, then the extraction that followed it.
      flush();
      lines.push_back(p["phase"].get<std::string>() + " " + msg);
    }
    // A run that breaks off during a download has no later event to trigger the flush; without
    // this one its last archive would be missing from the list.
    flush();
    return lines;
  }

  // Reads the size from the host's own copy at the time of the call, so the expected totals follow
  // whatever make_zip produced instead of a fixed number.
  std::string size_of(const std::string& archive) const {
    return std::to_string(fs::file_size(root() / "mac" / archive));
  }

  static inline TempDir* s_fixtures = nullptr;
  TempDir m_content;
  TempDir m_install;
  RecordingSink m_events;
  WorkerPool m_blocking{"test-blocking", 0, 4};
  platform::CurlHttpClient m_client;
};

// Archive by archive, as a host without ranges has it.
TEST_F(DownloadUpdateTest, InstallsTheBaseThenPatchesToTheLatest) {
  Nginx nginx(root());
  // Under this prefix an archive comes as one download with a declared length, which is why
  // exactly one condensed line per archive, ending in size/size, can be expected.
  const std::string whole = nginx.url() + "/whole";
  ASSERT_TRUE(run(whole));
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.0");
  EXPECT_EQ(
      condensed_events(),
      (std::vector<std::string>{
          "downloading " + kFetching,
          "download Downloading v2.0.0\u2026 " + size_of("2.0.0.base.zip") + "/" +
              size_of("2.0.0.base.zip"),
          "extracting Extracting files\u2026 (1/7)", "extracting Extracting files\u2026 (2/7)",
          "extracting Extracting files\u2026 (3/7)", "extracting Extracting files\u2026 (4/7)",
          "extracting Extracting files\u2026 (5/7)", "extracting Extracting files\u2026 (6/7)",
          "extracting Extracting files\u2026 (7/7)",
          // The base run ends at currentBase but names the latest version.
          "done v2.0.2 ready"}));
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp"));
  EXPECT_EQ(test::mode_of(install() / "Tolmo.app/Contents/MacOS/Tolmo"), 0755u);
  EXPECT_EQ(test::mode_of(install() / "x.app/Contents/MacOS/tool"), 0755u);
  EXPECT_EQ(test::mode_of(install() / "data/a.txt"), 0644u);

  // Inside a game installation the clean-up removes what no manifest lists.
  write_file(install() / "stray.txt", "not in any manifest");
  // A tree of folders without a single file: the clean-up has to take away empty folders as well,
  // not only unlisted files.
  fs::create_directories(install() / "stray-folder/inner");
  m_events.clear();
  // version.txt now says 2.0.0, so the same call that installed the base takes the patch route and
  // applies 2.0.1 and 2.0.2 in one run.
  ASSERT_TRUE(run(whole));
  EXPECT_FALSE(fs::exists(install() / "stray.txt"));
  EXPECT_FALSE(fs::exists(install() / "stray-folder"));
  auto events = condensed_events();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "downloading " + kFetching,
                        "download Downloading v2.0.1\u2026 " + size_of("2.0.1.patch.zip") + "/" +
                            size_of("2.0.1.patch.zip"),
                        "extracting Extracting files\u2026 (1/1)",
                        "download Downloading v2.0.2\u2026 " + size_of("2.0.2.patch.zip") + "/" +
                            size_of("2.0.2.patch.zip"),
                        "extracting Extracting files\u2026 (1/3)",
                        "extracting Extracting files\u2026 (2/3)",
                        "extracting Extracting files\u2026 (3/3)", "done v2.0.2 ready"}));
  // The complete tree, so an extra file fails as much as a missing one; data/old is absent for
  // that reason. The marker, the record and the manifest are read back from the folder itself, so
  // for these the comparison proves presence, kind and mode but not content.
  std::map<std::string, std::string> reference = {
      {kInstallMarkerName, "f 0644 " + read_file(install() / kInstallMarkerName)},
      {kInstallRecordName, "f 0644 " + read_file(install() / kInstallRecordName)},
      {"Tolmo.app", "d"},
      {"Tolmo.app/Contents", "d"},
      {"Tolmo.app/Contents/Info.plist", "f 0644 plist"},
      {"Tolmo.app/Contents/MacOS", "d"},
      {"Tolmo.app/Contents/MacOS/Tolmo", "f 0755 exe 2.0.2"},
      {"data", "d"},
      {"data/a.txt", "f 0644 a 2.0.1"},
      {"data/b.txt", "f 0644 b 2.0.2"},
      {"manifest.txt", "f 0644 " + read_file(install() / "manifest.txt")},
      {"version.txt", "f 0644 2.0.2"},
      {"x.app", "d"},
      {"x.app/Contents", "d"},
      {"x.app/Contents/MacOS", "d"},
      {"x.app/Contents/MacOS/tool", "f 0755 tool"},
  };
  EXPECT_EQ(snapshot_tree(install()), reference);

  // Up to date: two events, nothing fetched, the staging directory gone again.
  m_events.clear();
  ASSERT_TRUE(run(whole));
  // Uses event_lines() rather than the condensed form because the zeros matter here: with nothing
  // to fetch, both events carry 0/0.
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{"downloading 0/0 " + kFetching, "done 0/0 v2.0.2 ready"}));
  EXPECT_EQ(snapshot_tree(install()), reference);
}

TEST_F(DownloadUpdateTest, EachStepIsDurableBeforeItsVersionIsRecorded) {
  Nginx nginx(root());
  const std::string whole = nginx.url() + "/whole";
  // Filled by the callback under the watch's mutex, one line per sync. In the second line a.txt
  // already reads 2.0.1 while version.txt still says 2.0.0: a crash at that moment leaves the
  // older version recorded, so the step would be done again rather than taken for finished.
  std::vector<std::string> synced;  // what the directory held at each syncfs
  {
    std::lock_guard lock(g_sync_watch.mutex);
    // The callback refers to locals of this test, so it has to be removed before they go out of
    // scope. Files that do not exist yet are noted as "-" instead of being read.
    g_sync_watch.on_sync = [&] {
      auto held = [&](const char* name) {
        return fs::exists(install() / name) ? read_file(install() / name) : std::string("-");
      };
      synced.push_back("version " + held("version.txt") + ", a " + held("data/a.txt") + ", b " +
                       held("data/b.txt"));
    };
  }
  // Both outcomes are stored and checked only after the callback is cleared: an ASSERT here would
  // return from the test with the callback still pointing at its dead locals.
  auto base = run(whole);
  auto patches = run(whole);
  {
    std::lock_guard lock(g_sync_watch.mutex);
    g_sync_watch.on_sync = nullptr;
  }
  ASSERT_TRUE(base) << base.error();
  ASSERT_TRUE(patches) << patches.error();
  // One sync per step, after its files and before its version record.
  EXPECT_EQ(synced,
            (std::vector<std::string>{"version -, a a 2.0.0, b -", "version 2.0.0, a a 2.0.1, b -",
                                      "version 2.0.1, a a 2.0.1, b b 2.0.2"}));
}

TEST_F(DownloadUpdateTest, AFolderHoldingOtherFilesIsRefusedUntouched) {
  Nginx nginx(root());
  struct Case {
    const char* what;
    std::function<void()> fill;
  };
  const Case cases[] = {
      {"a user's file", [&] { write_file(install() / "photo.jpg", "precious"); }},
      {"a user's folder", [&] { fs::create_directories(install() / "Saves/slot 1"); }},
      {"a hidden file", [&] { write_file(install() / ".config", "x"); }},
      {"other files beside the staging folder",
       [&] {
         // The staging folder alone would make the folder acceptable, as the next test shows;
         // together with a file of the user's it must not.
         fs::create_directories(install() / ".patch_tmp");
         write_file(install() / "notes.txt", "mine");
       }},
      {"a version record but no game",
       [&] {
         // A version.txt is no proof of a game: without the game's bundle beside it the folder
         // counts as somebody else's. The earlier installation in the next test has both and is
         // accepted.
         write_file(install() / "version.txt", "2.0.0");
         write_file(install() / "save.dat", "mine");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install());
    fs::create_directories(install());
    c.fill();
    auto before = snapshot_tree(install());
    m_events.clear();
    auto outcome = run(nginx.url());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), foreign_install_dir_text(install()));
    EXPECT_NE(outcome.error().find("\"" + install().string() + "\""), std::string::npos);
    // An equal tree means the refusal left neither a marker nor a staging folder behind, and the
    // empty event list below shows that it came even before the metadata fetch was announced.
    EXPECT_EQ(snapshot_tree(install()), before);
    EXPECT_TRUE(m_events.events().empty());
  }
}

TEST_F(DownloadUpdateTest, FoldersOfTheLaunchersOwnAreTaken) {
  Nginx nginx(root());
  struct Case {
    const char* what;
    std::function<void()> fill;
    // Tells which route the run took: 2.0.0 where no version was recorded and the base was
    // installed, 2.0.2 where a recorded 2.0.0 led to the patches.
    std::string version_after;
  };
  const Case cases[] = {
      {"an empty folder", [] {}, "2.0.0"},
      {"only an earlier run's staging folder",
       [&] { write_file(install() / ".patch_tmp/2.0.0.zip", "partial"); }, "2.0.0"},
      // Installed before the marker existed: the game and its record.
      {"an earlier installation",
       [&] {
         write_file(install() / "Tolmo.app/Contents/MacOS/Tolmo", "exe 2.0.0");
         write_file(install() / "data/a.txt", "a 2.0.0");
         // Not in the manifest written next, so it must disappear. Once the folder is accepted as
         // a game installation, the clean-up treats it like any other, even though it had no
         // marker before.
         write_file(install() / "stray.txt", "left by the game");
         write_file(install() / "manifest.txt", "Tolmo.app/Contents/MacOS/Tolmo\ndata/a.txt\n");
         write_file(install() / "version.txt", "2.0.0");
       },
       "2.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install());
    fs::create_directories(install());
    c.fill();
    auto outcome = run(nginx.url());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(install() / "version.txt"), c.version_after);
    EXPECT_TRUE(fs::is_regular_file(install() / kInstallMarkerName));
    EXPECT_FALSE(fs::exists(install() / "stray.txt"));
  }
}

TEST_F(DownloadUpdateTest, EndlessCatalogueIsCutOffAsUndecodable) {
  // The body never ends, so both commands must give up by themselves; without a bound this test
  // would hang instead of fail. They report it with the same text as a catalogue that cannot be
  // parsed.
  ContentHost server(root(), {{"/version-history.json", {{"endless", true}}}});
  auto checked = check_version(m_client, server.url(), install().string(), kContentTransferLimits);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "error decoding response body");
  auto outcome = run(server.url());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "error decoding response body");
}

TEST_F(DownloadUpdateTest, MissingSecondPatchKeepsTheFirstAndTheStaging) {
  fs::remove(root() / "mac/2.0.2.patch.zip");
  Nginx nginx(root());
  // A hand-made installation at 2.0.0. The record ends in a newline here, unlike the one the
  // launcher writes, and must still be read as 2.0.0 for the patches to be chosen.
  write_file(install() / "Tolmo.app/Contents/MacOS/Tolmo", "exe 2.0.0");
  write_file(install() / "version.txt", "2.0.0\n");

  auto outcome = run(nginx.url());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "HTTP 404 Not Found fetching " + nginx.url() + "/mac/2.0.2.patch.zip");
  // Each patch is recorded when it is applied, so the failure of the second does not undo the
  // first. Of the two archives neither stays: 2.0.1.zip is removed after use, and the 404's body
  // is not stored as 2.0.2.zip.
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.1");
  EXPECT_EQ(read_file(install() / "data/a.txt"), "a 2.0.1");
  EXPECT_TRUE(fs::is_directory(install() / ".patch_tmp"));
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp/2.0.2.zip"));
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp/2.0.1.zip"));
  auto lines = event_lines();
  // The refused download sends no event of its own, so the last one is still from the first
  // patch's extraction.
  EXPECT_EQ(lines.back(), "extracting 1/1 Extracting files\u2026 (1/1)");
}

TEST_F(DownloadUpdateTest, ChunkedAnswersCarryTotalZero) {
  Nginx nginx(root());
  ASSERT_TRUE(run(nginx.url() + "/chunked"));
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.0");
  std::uint64_t last = 0;
  int downloading = 0;
  for (const auto& event : m_events.events()) {
    if (event.payload["message"] != "Downloading v2.0.0\u2026") continue;
    ++downloading;
    EXPECT_EQ(event.payload["total"], 0u);
    // Progress keeps counting received bytes even though the total is unknown; after the loop it
    // must equal the archive's real size.
    last = event.payload["progress"];
  }
  EXPECT_GT(downloading, 0);
  EXPECT_EQ(std::to_string(last), size_of("2.0.0.base.zip"));
}

TEST_F(DownloadUpdateTest, EmptyBodyReachesTheExtractionAndFails) {
  write_file(root() / "mac/2.0.0.base.zip", "");
  Nginx nginx(root());
  auto outcome = run(nginx.url());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("invalid Zip archive: ")) << outcome.error();
  // No "downloading Downloading" line, since not one byte arrived to report. The transfer itself
  // counts as a success, and it is the unpacking that rejects the file, which is why a zero-byte
  // 2.0.0.zip remains in staging.
  EXPECT_EQ(event_lines(), std::vector<std::string>{"downloading 0/0 " + kFetching});
  EXPECT_EQ(fs::file_size(install() / ".patch_tmp/2.0.0.zip"), 0u);
  EXPECT_FALSE(fs::exists(install() / "version.txt"));
}

TEST_F(DownloadUpdateTest, FailuresBeforeAnyStepLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string catalogue;
    std::string error_start;
  };
  // The version becomes part of file names such as .patch_tmp/2.0.0.zip and of the archive's URL,
  // so a separator, "..", or an empty text must be refused before any path is built from it. The
  // version itself appears in the message.
  const Case cases[] = {
      {"not a catalogue", "<html>Not Found</html>", "error decoding response body"},
      {"version naming another folder",
       R"({"latestVersion": "x", "currentBase": "../../escape", "versions": []})",
       "Refusing version \"../../escape\""},
      {"version with a separator",
       R"({"latestVersion": "x", "currentBase": "a/b", "versions": []})",
       "Refusing version \"a/b\""},
      {"empty version", R"({"latestVersion": "", "currentBase": "", "versions": []})",
       "Refusing version \"\""},
      {"dot dot", R"({"latestVersion": "x", "currentBase": "..", "versions": []})",
       "Refusing version \"..\""},
  };
  Nginx nginx(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_catalogue(c.catalogue);
    m_events.clear();
    auto outcome = run(nginx.url());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error();
    EXPECT_EQ(event_lines(), std::vector<std::string>{"downloading 0/0 " + kFetching});
    // The install folder this run made goes again with the marker.
    EXPECT_EQ(snapshot_tree(m_install.path()),
              (std::map<std::string, std::string>{{"Games", "d"}}));
  }
}

// An https archive redirected to plain http is refused with a text that
// says so, and a first install leaves nothing behind.
TEST_F(DownloadUpdateTest, RedirectFromHttpsToPlainHttpIsRefusedAndSaysSo) {
  ContentHost plain(root());
  ContentHost secure(
      root(),
      {{"/mac/2.0.0.base.zip",
        {{"status", 302}, {"headers", {{"Location", plain.url() + "/mac/2.0.0.base.zip"}}}}}},
      true);
  // This client accepts the secure host's own CA, so the https request succeeds up to the redirect
  // and the failure cannot come from the certificate. The fixture's m_client lacks that CA, hence
  // the separate context instead of run().
  platform::CurlHttpClient client(
      platform::CurlHttpClient::Options{.extra_ca_file = secure.ca_file()});
  DownloadContext context{client, secure.url(), m_events, m_blocking};
  auto outcome = download_update(context, install().string());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "The host of " + secure.url() +
                                 "/mac/2.0.0.base.zip redirected the request to plain http, "
                                 "which is refused");
  EXPECT_EQ(snapshot_tree(m_install.path()), (std::map<std::string, std::string>{{"Games", "d"}}));
  // The plain host did not see a single request: the redirect is refused before it is followed,
  // not after the answer has come.
  EXPECT_TRUE(plain.take_requests().empty());
}

TEST_F(DownloadUpdateTest, UnreachableHostFailsWithTheClientText) {
  // Nothing listens on this port, so the connection fails at the first request, the one for the
  // catalogue; that is the URL the error names.
  int port = test::free_loopback_port();
  auto outcome = run("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "error sending request for url (http://127.0.0.1:" +
                                 std::to_string(port) + "/version-history.json)");
}

TEST_F(DownloadUpdateTest, ServerFaultsEndTheRunWithTheirTexts) {
  write_file(install() / "Tolmo.app/Contents/MacOS/Tolmo", "exe 2.0.0");
  write_file(install() / "version.txt", "2.0.0");
  const std::uint64_t half = fs::file_size(root() / "mac/2.0.1.patch.zip") / 2;
  // Two faults on one host, met one after the other: with version.txt at 2.0.0 the run asks for
  // the patch, and once that record is deleted the next run asks for the base.
  ContentHost server(root(), {{"/mac/2.0.1.patch.zip", {{"cut_at", half}}},
                              {"/mac/2.0.0.base.zip", {{"status", 599}}}});
  auto outcome = run(server.url());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "error sending request for url (" + server.url() + "/mac/2.0.1.patch.zip)");
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.0");
  // The half that arrived stays in staging, unlike an archive refused by its status, for which no
  // file is made.
  EXPECT_TRUE(fs::exists(install() / ".patch_tmp/2.0.1.zip"));
  EXPECT_FALSE(event_lines().back().starts_with("done"));

  // An unknown status has no reason phrase; nothing is written for it.
  fs::remove(install() / "version.txt");
  outcome = run(server.url());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "HTTP 599 <unknown status code> fetching " + server.url() + "/mac/2.0.0.base.zip");
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp/2.0.0.zip"));
}

TEST_F(DownloadUpdateTest, RedirectThatIsNotFollowedFailsWithItsStatus) {
  // An empty Location gives no address to go to, so the 302 itself becomes the final answer and is
  // treated like any status that is not a success: its body is not stored.
  ContentHost server(root(),
                     {{"/mac/2.0.0.base.zip", {{"status", 302}, {"headers", {{"Location", ""}}}}}});
  auto outcome = run(server.url());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "HTTP 302 Found fetching " + server.url() + "/mac/2.0.0.base.zip");
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp/2.0.0.zip"));
  EXPECT_EQ(event_lines(), std::vector<std::string>{"downloading 0/0 " + kFetching});
}

// An archive declared larger than the staging folder's free space is
// refused as its answer arrives: nothing is written, and the text names both
// figures.
TEST_F(DownloadUpdateTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeItIsWritten) {
  // Declares 10^18 bytes, which reads as 1.0 EB, but sends 16 and then stalls. If the length were
  // not checked on arrival, the run would end after about five slow seconds with a transfer error
  // instead of the expected text.
  ContentHost server(root(), {{"/mac/2.0.0.base.zip",
                               {{"length", 1'000'000'000'000'000'000ull}, {"stall_at", 16}}}});
  platform::TransferLimits quick{
      .connect_timeout_seconds = 5, .low_speed_bytes_per_second = 100, .low_speed_seconds = 5};
  auto outcome = run(server.url(), quick);
  ASSERT_FALSE(outcome);
  // The free figure depends on the machine running the test, so only the text before and after it
  // is compared.
  const std::string start = "Not enough disk space to install the game: 1.0 EB needed, ";
  const std::string end = " free in " + (install() / ".patch_tmp").string();
  EXPECT_TRUE(outcome.error().starts_with(start) && outcome.error().ends_with(end))
      << outcome.error();
  EXPECT_FALSE(fs::exists(install() / ".patch_tmp/2.0.0.zip"));
  EXPECT_EQ(event_lines(), std::vector<std::string>{"downloading 0/0 " + kFetching});
}

// A player who moved the game's bundle to another disk and linked it back
// keeps the link through an update: the patch lands behind it, the
// executable there gets its mode, and the game counts as installed at the
// version recorded.
TEST_F(DownloadUpdateTest, ABundleMovedElsewhereAndLinkedBackIsUpdatedInPlace) {
  Nginx nginx(root());
  ASSERT_TRUE(run(nginx.url()));
  ASSERT_EQ(read_file(install() / "version.txt"), "2.0.0");
  // A sibling folder in the same temporary directory stands for the other disk, so the plain
  // rename below works; what matters to the test is that the bundle is reached through a link.
  const fs::path moved = m_install.path() / "OtherDisk/Tolmo.app";
  fs::create_directories(moved.parent_path());
  fs::rename(install() / "Tolmo.app", moved);
  fs::create_directory_symlink(moved, install() / "Tolmo.app");
  ::chmod((moved / "Contents/MacOS/Tolmo").c_str(), 0644);
  // A killed extraction's leftovers, beside the link.
  write_file(install() / "data/.tolmo-extract-99-3.tmp", "left by a killed run");

  ASSERT_TRUE(run(nginx.url()));

  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.2");
  EXPECT_EQ(read_installed_version(install()), "2.0.2");
  EXPECT_TRUE(fs::is_symlink(install() / "Tolmo.app"));
  EXPECT_EQ(read_file(moved / "Contents/MacOS/Tolmo"), "exe 2.0.2");
  // The executable was set to 0644 before the run, so 0755 can only come from the update, applied
  // to the link's target. Info.plist is in no patch and shows that the clean-up spared what lies
  // behind the link.
  EXPECT_EQ(test::mode_of(moved / "Contents/MacOS/Tolmo"), 0755u);
  EXPECT_EQ(read_file(moved / "Contents/Info.plist"), "plist");
  EXPECT_FALSE(fs::exists(install() / "data/.tolmo-extract-99-3.tmp"));
}

TEST_F(DownloadUpdateTest, StalledTransferFailsAndHoldsOffASecondRunMeanwhile) {
  ContentHost server(root(), {{"/mac/2.0.0.base.zip", {{"stall_at", 16}}}});
  // Below 100 bytes per second for 2 seconds ends the transfer. Those 2 seconds are also the
  // window in which the second run has to find the folder taken.
  platform::TransferLimits quick{
      .connect_timeout_seconds = 5, .low_speed_bytes_per_second = 100, .low_speed_seconds = 2};
  auto first = std::async(std::launch::async, [&] { return run(server.url(), quick); });
  // Wait for the first run to be inside its download.
  for (int i = 0; i < 500 && event_lines().size() < 2; ++i) {
    // Polls for up to 5 s. The second event is the first "Downloading" one, sent for the 16 bytes,
    // so from then on the first run holds the lock and is stuck in its transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(event_lines().size(), 2u);

  // A sink of its own, so that silence of the refused run can be checked while the first run still
  // writes to m_events.
  RecordingSink other_events;
  DownloadContext other{m_client, server.url(), other_events, m_blocking, quick};
  auto second = download_update(other, install().string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), InstallLock::kBusyText);
  EXPECT_TRUE(other_events.events().empty());

  // Waits for the stall to be cut off. It must come after the second run's checks: once the first
  // run has ended, its lock is gone.
  auto outcome = first.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "error sending request for url (" + server.url() + "/mac/2.0.0.base.zip)");
}

TEST_F(DownloadUpdateTest, LockHeldByAnotherProcessRefusesUntilThatProcessDies) {
  Nginx nginx(root());
  fs::create_directories(install());
  // Takes an exclusive flock on the install folder itself, which is why that folder is created
  // beforehand. The printed line tells that the lock is held; starting the run without waiting for
  // it would be a race.
  test::Child holder({"/usr/bin/python3", "-c",
                      "import fcntl,os,sys,time\n"
                      "fd=os.open(sys.argv[1],os.O_RDONLY)\n"
                      "fcntl.flock(fd,fcntl.LOCK_EX)\n"
                      "print('locked',flush=True)\n"
                      "time.sleep(60)\n",
                      install().string()},
                     test::Child::Output::Pipe);
  ASSERT_EQ(holder.read_line(), "locked");
  auto refused = run(nginx.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallLock::kBusyText);
  EXPECT_TRUE(m_events.events().empty());

  // The kernel drops a flock when its last descriptor is closed, so a killed process leaves no
  // stale lock behind. Waiting for the child makes sure it is gone before the next run tries.
  holder.kill_now();
  holder.wait();
  ASSERT_TRUE(run(nginx.url()));
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.0");
}

// sha256sum's digest of a file: an oracle apart from the launcher's own.
std::string sha256sum(const fs::path& file) {
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char digest[65] = {};
  // The tool prints the 64 hex digits first, and the 65th byte of the buffer stays zero to end the
  // string. ADD_FAILURE is used because ASSERT macros cannot return from a function that yields a
  // value.
  if (pipe == nullptr || std::fread(digest, 1, 64, pipe) != 64) ADD_FAILURE() << command;
  if (pipe != nullptr) ::pclose(pipe);
  return digest;
}

TEST_F(DownloadUpdateTest, ArchivesMustMatchTheCataloguesHashAndSize) {
  Nginx nginx(root());
  const fs::path patch = root() / "mac/2.0.1.patch.zip";
  const std::string digest = sha256sum(patch);
  const std::uint64_t size = fs::file_size(patch);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string plain = nginx.url(), chunked = nginx.url() + "/chunked";
  const std::string zeros(64, '0');
  auto download_of = [](const std::string& content_url) {
    return "The download of " + content_url + "/mac/2.0.1.patch.zip";
  };
  const std::string n = std::to_string(size);

  struct Case {
    const char* name;
    std::string content_url;  // chunked: no declared length
    Json facts;               // sha256 and size of the patch's entry
    std::string error;        // empty: the patch is applied
  };
  // The size is checked at three moments: a declared length that differs, a body that ends too
  // early, and a body that runs past the figure, the last two under /chunked where no length is
  // announced. A digest cut to 63 digits fails earlier, when the catalogue is decoded.
  const Case cases[] = {
      {"matching hash and size", plain, {{"sha256", digest}, {"size", size}}, ""},
      {"upper-case hex", plain, {{"sha256", upper}}, ""},
      {"matching, no declared length", chunked, {{"sha256", digest}, {"size", size}}, ""},
      {"wrong hash",
       plain,
       {{"sha256", zeros}, {"size", size}},
       download_of(plain) + " is damaged: expected SHA-256 " + zeros + ", got " + digest},
      {"declared length differs from size",
       plain,
       {{"size", size + 1}},
       download_of(plain) + " has " + n + " bytes, the catalogue says " + std::to_string(size + 1)},
      {"body shorter than size",
       chunked,
       {{"size", size + 1}},
       download_of(chunked) + " has " + n + " bytes, the catalogue says " +
           std::to_string(size + 1)},
      {"body longer than size",
       chunked,
       {{"sha256", digest}, {"size", size - 1}},
       download_of(chunked) + " has more bytes than the " + std::to_string(size - 1) +
           " the catalogue says"},
      {"malformed sha256", plain, {{"sha256", digest.substr(1)}}, "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    // The first catalogue knows just the base, so every case starts from a clean 2.0.0
    // installation; the second one below adds the patch with the case's facts.
    write_catalogue(R"({"latestVersion": "2.0.0", "currentBase": "2.0.0",
                        "versions": [{"version": "2.0.0", "type": "base"}]})");
    ASSERT_TRUE(run(c.content_url));
    auto before = snapshot_tree(install());

    Json patch_entry = {{"version", "2.0.1"}, {"type", "patch"}, {"previousVersion", "2.0.0"}};
    patch_entry.update(c.facts);
    // In nlohmann's brace lists, a list made up of pairs that start with a string becomes an
    // object and any other list an array; so "versions" is an array of two objects here.
    write_catalogue(Json{{"latestVersion", "2.0.1"},
                         {"currentBase", "2.0.0"},
                         {"versions", {{{"version", "2.0.0"}, {"type", "base"}}, patch_entry}}}
                        .dump());
    auto outcome = run(c.content_url);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(read_file(install() / "data/a.txt"), "a 2.0.1");
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    // Nothing applied, no archive kept: only the (empty) staging folder is new.
    auto after = snapshot_tree(install());
    // The count of 1 demands that the staging folder exists; with it taken out, the trees must
    // match, so a leftover archive would show up as an extra entry.
    EXPECT_EQ(after.erase(".patch_tmp"), 1u);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_empty(install() / ".patch_tmp"));
  }
}

// Links planted in the game folder, where the launcher's own files and
// folders belong, lead outside it: each is replaced, never followed, and
// what lies outside stays byte for byte. The base has no manifest, so no
// clean-up removes a planted link before the launcher meets it.
TEST_F(DownloadUpdateTest, LinksPlantedWhereTheLaunchersFilesBelongAreNeverFollowed) {
  test::make_zip(root() / "mac/3.0.0.base.zip",
                 {{"Tolmo.app/Contents/MacOS/Tolmo", "exe 3.0.0"}, {"data/a.txt", "a 3.0.0"}});
  write_catalogue(R"({"latestVersion": "3.0.0", "currentBase": "3.0.0", "versions": [
      {"version": "3.0.0", "type": "base"}]})");
  const fs::path outside = m_install.path() / "outside";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // in the game folder -> outside
  };
  // Each name is one the launcher writes to during a run. A link to a file would have its target
  // overwritten if followed; a link to a folder would have files created or deleted in it.
  const Case cases[] = {
      {"the archive", {{".patch_tmp/3.0.0.zip", "victim"}}},
      {"its resume record", {{".patch_tmp/3.0.0.zip.resume.tmp", "victim"}}},
      {"the staging folder", {{".patch_tmp", "folder"}}},
      {"the staged entries' folder", {{".patch_tmp/3.0.0.staged", "folder"}}},
      {"the version's and the record's temporaries",
       {{".version.txt.tmp", "victim"}, {".tolmo-record.tmp", "folder/0"}}},
  };
  Nginx nginx(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_install.path());
    fs::create_directories(install());
    write_file(outside / "victim", "the player's own");
    for (const char* name : {"0", "1", "2", "repair/entry-0", "3.0.0.zip"}) {
      write_file(outside / "folder" / name, std::string("kept ") + name);
    }
    // Claimed while still empty, so that the run accepts the folder and goes on to meet the links
    // instead of refusing it as holding foreign files.
    ASSERT_TRUE(claim_install_dir(install()));
    for (const auto& [at, target] : c.links) {
      fs::create_directories((install() / at).parent_path());
      fs::create_symlink(outside / target, install() / at);
    }
    const auto before = snapshot_tree(outside);
    auto outcome = run(nginx.url());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(snapshot_tree(outside), before);
    EXPECT_EQ(read_file(install() / "data/a.txt"), "a 3.0.0");
    for (const char* own : {"version.txt", ".tolmo-record"}) {
      // symlink_status looks at the entry itself; is_regular_file on the bare path would follow a
      // link and pass even if one had been left in place.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install() / own))) << own;
    }
    EXPECT_EQ(read_file(install() / "version.txt"), "3.0.0");
    // A second run over what the first left.
    outcome = run(nginx.url());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(snapshot_tree(outside), before);
  }
}

}  // namespace
}  // namespace tolmo::updater
