// SPDX-License-Identifier: MIT
// Entries decoded while their archive arrives, and the install directory
// left alone until the archive is whole and verified.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../../support/updater/content_host.h"
#include "../../support/updater/updater_test_support.h"
#include "base/json.h"
#include "base/worker_pool.h"
#include "commands/updater/download_update.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/install/archive_stager.h"
#include "commands/updater/install/extract_archive.h"
#include "platform/curl_http_client.h"
#include "signing/sha256.h"
#include "tests/zip/fixtures.h"
#include "zip/byte_source.h"

// Lets a test say how much space the disk has: this definition stands in
// for the C library's in this test program and, while a test sets a
// figure, reports it as the free space of every file system.
namespace {
std::mutex g_space_mutex;
std::function<std::uint64_t()> g_free_bytes;  // set while a test decides
}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* info) noexcept {
  using RealStatvfs = int (*)(const char*, struct statvfs*);
  static const auto real = reinterpret_cast<RealStatvfs>(dlsym(RTLD_NEXT, "statvfs"));
  int result = real(path, info);
  std::lock_guard lock(g_space_mutex);
  if (result == 0 && g_free_bytes) {
    info->f_frsize = 4096;
    info->f_bavail = g_free_bytes() / 4096;
  }
  return result;
}

namespace tolmo::updater {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingSink;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
using testing::TestZipWriter;
using Clock = std::chrono::steady_clock;

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = "0123456789abcdef"[random() % 16];
  return text;
}

std::size_t files_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Polls until `done` holds or ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Writes an archive's bytes to the file a stager follows, as a download
// would, and tells the stager.
class Feeder {
 public:
  Feeder(const fs::path& path, std::string bytes, ArchiveWatcher& watcher)
      : m_bytes(std::move(bytes)), m_watcher(watcher) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(m_fd, 0);
    m_watcher.grown(0);
  }
  ~Feeder() { ::close(m_fd); }

  void to(std::size_t end) {
    ASSERT_EQ(
        ::pwrite(m_fd, m_bytes.data() + m_written, end - m_written, static_cast<off_t>(m_written)),
        static_cast<ssize_t>(end - m_written));
    m_written = end;
    m_watcher.grown(end);
  }
  void to_end() { to(m_bytes.size()); }
  // Empties the file for other bytes, as a download that starts over.
  void restart(std::string bytes) {
    ASSERT_EQ(::ftruncate(m_fd, 0), 0);
    m_bytes = std::move(bytes);
    m_written = 0;
    m_watcher.restarted();
  }

 private:
  std::string m_bytes;
  ArchiveWatcher& m_watcher;
  int m_fd = -1;
  std::size_t m_written = 0;
};

// Where the entries' data end and the central directory begins.
std::size_t end_of_entries(const fs::path& archive) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto source = zip::FileSource::adopt(fd);
  auto zip = zip::ZipArchive::open(std::move(*source));
  EXPECT_TRUE(zip) << zip.error();
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < zip->entry_count(); ++i) {
    end = std::max(end, zip->entry(i).data_offset + zip->entry(i).compressed_size);
  }
  return static_cast<std::size_t>(end);
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class StagedExtraction : public ::testing::Test {
 protected:
  fs::path archive() const { return m_dir.path() / "archive.zip"; }
  fs::path arriving() const { return m_dir.path() / "arriving.zip"; }
  fs::path staged_dir() const { return m_dir.path() / "staged"; }
  fs::path install() const { return m_dir.path() / "install"; }
  void SetUp() override { fs::create_directories(install()); }

  std::unique_ptr<ArchiveStager> stager(unsigned threads = 2) {
    auto folder = platform::RootedFolder::open(m_dir.path());
    EXPECT_TRUE(folder) << folder.error();
    return std::make_unique<ArchiveStager>(ArchivePlace{*folder, "arriving.zip"}, *folder, "staged",
                                           StagerOptions{.threads = threads});
  }
  Result<void> apply(StagedEntries& staged, std::vector<ProgressPayload>* events = nullptr) {
    return extract_archive(arriving(), install(),
                           [&](const ProgressPayload& p) {
                             if (events) events->push_back(p);
                           },
                           {.staged = &staged});
  }

  TempDir m_dir;
};

TEST_F(StagedExtraction, EntriesAreDecodedAsTheyArriveAndPutInPlaceByRename) {
  const std::string big = random_text(300000, 1);
  {
    TestZipWriter writer(archive());
    writer.add("a.txt", "alpha");
    writer.add(testing::deflated_entry("big/b.txt", big));
    writer.add("dir/", "");
    writer.add("../outside.txt", "no");
    writer.add("c/d.txt", random_text(70000, 2));
    writer.finish();
  }
  auto following = stager();
  Feeder feeder(arriving(), read_file(archive()), *following);
  // Everything but the central directory.
  feeder.to(end_of_entries(archive()));
  ASSERT_TRUE(eventually([&] { return files_in(staged_dir()) == 3; }));
  EXPECT_TRUE(fs::is_empty(install()));
  std::set<ino_t> staged_inodes;
  for (const auto& file : fs::directory_iterator(staged_dir())) {
    staged_inodes.insert(inode_of(file.path()));
  }

  feeder.to_end();
  StagedEntries staged = following->finish();
  EXPECT_EQ(staged.size(), 3u);
  std::vector<ProgressPayload> events;
  ASSERT_TRUE(apply(staged, &events));
  ASSERT_EQ(events.size(), 4u);  // the skipped entry sends none
  EXPECT_EQ(events.back().message, extracting_message(5, 5));
  EXPECT_EQ(read_file(install() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(install() / "big/b.txt"), big);
  EXPECT_TRUE(fs::is_directory(install() / "dir"));
  EXPECT_FALSE(fs::exists(m_dir.path() / "outside.txt"));
  // Renamed, not decoded again.
  EXPECT_EQ(staged_inodes,
            (std::set<ino_t>{inode_of(install() / "a.txt"), inode_of(install() / "big/b.txt"),
                             inode_of(install() / "c/d.txt")}));
  EXPECT_TRUE(fs::is_empty(staged_dir()));
}

TEST_F(StagedExtraction, ARestartVoidsWhatWasStaged) {
  auto write = [&](const std::string& tag) {
    TestZipWriter writer(archive());
    writer.add("one.txt", "one " + tag);
    writer.add(testing::deflated_entry("two.txt", random_text(200000, 3) + tag));
    writer.finish();
    return read_file(archive());
  };
  const std::string first = write("first");
  auto following = stager();
  Feeder feeder(arriving(), first, *following);
  feeder.to(first.size() - 40);
  ASSERT_TRUE(eventually([&] { return files_in(staged_dir()) == 2; }));

  feeder.restart(write("second"));
  feeder.to_end();
  StagedEntries staged = following->finish();
  EXPECT_EQ(files_in(staged_dir()), staged.size());
  ASSERT_TRUE(apply(staged));
  EXPECT_EQ(read_file(install() / "one.txt"), "one second");
  EXPECT_EQ(read_file(install() / "two.txt"), random_text(200000, 3) + "second");
}

// What a local header says is only a claim: an entry the central directory
// describes otherwise is decoded from the complete archive, and the walk
// stops where the next header cannot be found.
TEST_F(StagedExtraction, TheCentralDirectorySettlesWhatEachEntryIs) {
  {
    TestZipWriter writer(archive());
    writer.add("a.txt", "alpha");
    writer.add("kept.txt", "kept");
    TestZipWriter::Entry deferred;
    deferred.name = "deferred.txt";
    deferred.data = "sizes in a data descriptor";
    deferred.flags = 0x0008;
    writer.add(deferred);
    writer.add("after.txt", "after");
    writer.finish();
  }
  std::string bytes = read_file(archive());
  // The first local header names "b.txt"; the directory says "a.txt".
  ASSERT_EQ(bytes.substr(30, 5), "a.txt");
  bytes[30] = 'b';
  auto following = stager();
  Feeder feeder(arriving(), bytes, *following);
  feeder.to(end_of_entries(archive()));
  // b.txt and kept.txt; none past the descriptor.
  ASSERT_TRUE(eventually([&] { return files_in(staged_dir()) == 2; }));
  feeder.to_end();
  StagedEntries staged = following->finish();
  EXPECT_EQ(staged.size(), 2u);
  ASSERT_TRUE(apply(staged));
  EXPECT_EQ(snapshot_tree(install()).size(), 4u);
  EXPECT_EQ(read_file(install() / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(install() / "b.txt"));
  EXPECT_EQ(read_file(install() / "after.txt"), "after");
  EXPECT_TRUE(fs::is_empty(staged_dir()));
}

TEST_F(StagedExtraction, AStagerGivenUpDeletesWhatItStaged) {
  {
    TestZipWriter writer(archive());
    writer.add("a.txt", "alpha");
    writer.add("b.txt", "beta");
    writer.finish();
  }
  auto following = stager();
  {
    Feeder feeder(arriving(), read_file(archive()), *following);
    feeder.to(end_of_entries(archive()));
    ASSERT_TRUE(eventually([&] { return files_in(staged_dir()) == 2; }));
  }
  following.reset();
  EXPECT_FALSE(fs::exists(staged_dir()));
  EXPECT_TRUE(fs::is_empty(install()));
}

// The archive download through curl, with a hook on each body chunk of an
// archive: to look at the disk while the body arrives, or to end the body
// at a given byte as a host that stops would.
class HookedClient final : public platform::HttpClient {
 public:
  std::function<void(std::uint64_t received)> on_chunk;
  std::optional<std::uint64_t> stop_at;

  Result<platform::HttpResponseHead> stream(const platform::HttpRequest& request,
                                            const platform::TransferLimits& limits,
                                            const BodyOpener& open_body) override {
    const bool archive = request.url.ends_with(".zip");
    return m_real.stream(
        request, limits,
        [&](const platform::HttpResponseHead& head)
            -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
          TRY_ASSIGN(std::optional<ChunkHandler> handler, open_body(head));
          if (!handler || !archive) return handler;
          auto received = std::make_shared<std::uint64_t>(0);
          return std::optional<ChunkHandler>([this, inner = std::move(*handler),
                                              received](std::string_view chunk) -> Result<void> {
            if (on_chunk) on_chunk(*received);
            if (stop_at && *received + chunk.size() >= *stop_at) {
              TRY(inner(chunk.substr(0, *stop_at - *received)));
              return Err("the host stopped");
            }
            *received += chunk.size();
            return inner(chunk);
          });
        });
  }

 private:
  platform::CurlHttpClient m_real;
};

// A game at 2.0.0 and a patch of some sixty entries, about a megabyte.
class StreamedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_zip(
        content() / "mac/2.0.0.base.zip",
        {{"data/", ""},
         {"data/a.txt", "a 2.0.0"},
         {"data/keep.txt", "keep"},
         {"Tolmo.app/Contents/MacOS/tool", "tool"},
         {"manifest.txt", "data/a.txt\ndata/keep.txt\nTolmo.app/Contents/MacOS/tool\n"}});
    test::ZipEntries patch{{"data/a.txt", "a 2.0.1"}};
    std::string manifest = "data/a.txt\ndata/keep.txt\nTolmo.app/Contents/MacOS/tool\n";
    for (int i = 0; i < 60; ++i) {
      const std::string name = "data/more/f" + std::to_string(i) + ".txt";
      patch.emplace_back(name, random_text(30000, 10 + i));
      manifest += name + "\n";
    }
    patch.emplace_back("manifest.txt", manifest);
    test::make_zip(content() / "mac/2.0.1.patch.zip", patch);
    m_patch = read_file(content() / "mac/2.0.1.patch.zip");
    write_catalogue("");
    m_nginx = std::make_unique<test::Nginx>(content());
    ASSERT_TRUE(run());  // the base
    ASSERT_EQ(read_file(install() / "version.txt"), "2.0.0");
    m_before = game();
    m_events.clear();
  }

  fs::path content() const { return m_content.path(); }
  fs::path install() const { return m_install.path() / "Tolmo"; }
  fs::path staged_dir() const { return staging_dir(install()) / "2.0.1.staged"; }

  // With `pins`, the patch's entry carries them.
  void write_catalogue(const std::string& pins) {
    write_file(content() / "version-history.json",
               R"({"latestVersion": "2.0.1", "currentBase": "2.0.0", "versions": [
                   {"version": "2.0.0", "type": "base"},
                   {"version": "2.0.1", "type": "patch", "previousVersion": "2.0.0")" +
                   pins + "}]}");
  }
  void pin_patch() {
    signing::Sha256 digest;
    digest.update(m_patch);
    write_catalogue(R"(, "sha256": ")" + digest.hex_digest() + R"(", "size": )" +
                    std::to_string(m_patch.size()));
  }

  Result<void> run() {
    DownloadContext context{m_client, m_nginx->url(), m_events, m_blocking};
    return download_update(context, install().string());
  }

  // The game as the player has it: everything but the staging directory.
  std::map<std::string, std::string> game() const {
    auto tree = snapshot_tree(install());
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with(".patch_tmp"); });
    return tree;
  }
  std::size_t extracting_events() const {
    std::size_t count = 0;
    for (const auto& event : m_events.events()) {
      if (event.payload["phase"] == "extracting") ++count;
    }
    return count;
  }

  TempDir m_content;
  TempDir m_install;
  std::string m_patch;
  std::unique_ptr<test::Nginx> m_nginx;
  HookedClient m_client;
  RecordingSink m_events;
  WorkerPool m_blocking{"test-blocking", 0, 1};
  std::map<std::string, std::string> m_before;
};

TEST_F(StreamedRun, EntriesAreStagedWhileTheBodyArrivesAndTheGameChangesOnlyAtTheEnd) {
  std::size_t staged_seen = 0;
  std::optional<std::map<std::string, std::string>> game_meanwhile;
  std::size_t extracting_meanwhile = 0;
  m_client.on_chunk = [&](std::uint64_t received) {
    if (game_meanwhile || received < m_patch.size() * 3 / 4) return;
    eventually([&] { return files_in(staged_dir()) > 0; });
    staged_seen = files_in(staged_dir());
    game_meanwhile = game();
    extracting_meanwhile = extracting_events();
  };
  ASSERT_TRUE(run());
  ASSERT_TRUE(game_meanwhile) << "the patch arrived in one chunk";
  EXPECT_GT(staged_seen, 0u);
  EXPECT_EQ(*game_meanwhile, m_before);
  EXPECT_EQ(extracting_meanwhile, 0u);
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.1");
  EXPECT_EQ(read_file(install() / "data/a.txt"), "a 2.0.1");
  EXPECT_EQ(read_file(install() / "data/more/f59.txt"), random_text(30000, 69));
  EXPECT_EQ(test::mode_of(install() / "Tolmo.app/Contents/MacOS/tool"), 0755u);
  EXPECT_FALSE(fs::exists(staging_dir(install())));
}

TEST_F(StreamedRun, AHostThatStopsAtAnyByteLeavesTheGameAsItWas) {
  const std::uint64_t size = m_patch.size();
  for (std::uint64_t stop : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{31}, size / 3,
                             size / 2, size - 22, size - 1}) {
    // Each from the first byte: what an earlier try kept would be continued.
    std::error_code ignored;
    fs::remove_all(staging_dir(install()), ignored);
    m_client.stop_at = stop;
    // Lets the decoders catch up, so that what they staged is there to be
    // cleared away.
    m_client.on_chunk = [](std::uint64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    Result<void> result = run();
    ASSERT_FALSE(result) << "stopped at " << stop;
    EXPECT_EQ(result.error(), "the host stopped");
    EXPECT_EQ(game(), m_before) << "stopped at " << stop;
    // What was staged stays only with its index, beside an archive that a
    // later run can continue.
    if (fs::exists(staged_dir())) {
      EXPECT_TRUE(fs::exists(staged_dir() / "index")) << "stopped at " << stop;
      EXPECT_TRUE(fs::exists(staging_dir(install()) / "2.0.1.zip.resume")) << "stopped at " << stop;
    }
  }
  m_client.stop_at.reset();
  m_client.on_chunk = nullptr;
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.1");
}

TEST_F(StreamedRun, ATamperedByteInAPinnedArchiveLeavesTheGameAsItWas) {
  pin_patch();
  const std::size_t size = m_patch.size();
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, size / 2, size - 60, size - 1}) {
    std::string tampered = m_patch;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x20);
    write_file(content() / "mac/2.0.1.patch.zip", tampered);
    Result<void> result = run();
    ASSERT_FALSE(result) << "byte " << at;
    EXPECT_NE(result.error().find("is damaged"), std::string::npos) << result.error();
    EXPECT_EQ(game(), m_before) << "byte " << at;
    EXPECT_FALSE(fs::exists(staged_dir())) << "byte " << at;
  }
  write_file(content() / "mac/2.0.1.patch.zip", m_patch);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.1");
}

// The launcher killed (SIGKILL) while the patch streams in, once entries
// are staged: the game is exactly as it was, and a run after it brings the
// game to the clean result. tolmo-invoke stands in for the launcher, with a
// host that sends the archive slowly. TOLMO_KILL_TRIALS runs more trials
// (tests/updater/kill-rerun.sh runs a hundred); TOLMO_KILL_SEED repeats
// the kill points of an earlier run.
TEST_F(StreamedRun, AKillWhileStreamingLeavesTheGameAsItWasAndARerunFinishesIt) {
  auto invoke = [](const std::string& url, const fs::path& dir) {
    return std::make_unique<test::Child>(
        std::vector<std::string>{TOLMO_BINARY_DIR "/tools/tolmo-invoke", "--content-url", url,
                                 "--content-pubkey", "", "download_update",
                                 Json{{"installDir", dir.string()}}.dump()},
        test::Child::Output::Discard);
  };
  auto copy_game = [&](const fs::path& to) {
    fs::copy(install(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  TempDir reference;
  copy_game(reference.path() / "Tolmo");
  ASSERT_EQ(invoke(m_nginx->url(), reference.path() / "Tolmo")->wait(), 0);
  const auto expected = snapshot_tree(reference.path() / "Tolmo");
  ASSERT_EQ(expected.at("version.txt"), "f 0644 2.0.1");

  // Archives in pieces of 16 KiB, 12.5 ms apart.
  test::ContentHost paced(content(), {{"*.zip", {{"piece", 16384}, {"pause", 0.0125}}}});
  const std::string paced_url = paced.url();
  const char* seed_text = std::getenv("TOLMO_KILL_SEED");
  const unsigned seed = seed_text ? std::strtoul(seed_text, nullptr, 10) : std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> staged_before_kill(1, 40);
  const char* trials_text = std::getenv("TOLMO_KILL_TRIALS");
  const int trials = trials_text ? std::atoi(trials_text) : 3;
  for (int trial = 0; trial < trials; ++trial) {
    const std::size_t kill_at = staged_before_kill(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) +
                 ", killed with " + std::to_string(kill_at) + " entries staged");
    TempDir dir;
    const fs::path game_dir = dir.path() / "Tolmo";
    copy_game(game_dir);
    const fs::path staged = staging_dir(game_dir) / "2.0.1.staged";
    auto run = invoke(paced_url, game_dir);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(eventually([&] {
      if (!ended) ended = run->poll(status);
      return ended || files_in(staged) >= kill_at;
    }));
    ASSERT_FALSE(ended) << "the run ended before the kill";
    run->kill_now();
    run->wait();
    auto left = snapshot_tree(game_dir);
    std::erase_if(left, [](const auto& item) { return item.first.starts_with(".patch_tmp"); });
    EXPECT_EQ(left, m_before);

    ASSERT_EQ(invoke(m_nginx->url(), game_dir)->wait(), 0);
    EXPECT_EQ(snapshot_tree(game_dir), expected);
  }
}

// A run killed mid-way leaves temporary files of its own; a later run holds
// the install lock, so every such file is known to be dead, whatever
// process number its name holds (one that may since belong to another
// program), and the space it takes counts as free.
TEST_F(StreamedRun, LeftoversOfDeadRunsAreFreedBeforeTheSpaceIsCounted) {
  const fs::path extraction_leftover = install() / "data/.tolmo-extract-1-7.tmp";
  const fs::path staged_leftover = staged_dir() / "0";
  write_file(extraction_leftover, std::string(20 << 20, 'x'));
  write_file(staged_leftover, std::string(20 << 20, 'y'));
  {
    std::lock_guard lock(g_space_mutex);
    g_free_bytes = [&] {
      std::uint64_t held = 0;
      for (const fs::path& leftover : {extraction_leftover, staged_leftover}) {
        struct stat info {};
        if (::lstat(leftover.c_str(), &info) == 0) held += static_cast<std::uint64_t>(info.st_size);
      }
      const std::uint64_t disk = 40 << 20;
      return disk > held ? disk - held : 0;
    };
  }
  Result<void> result = run();
  {
    std::lock_guard lock(g_space_mutex);
    g_free_bytes = nullptr;
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(install() / "version.txt"), "2.0.1");
  EXPECT_FALSE(fs::exists(extraction_leftover));
  EXPECT_FALSE(fs::exists(staged_leftover));
  EXPECT_EQ(read_file(install() / "data/keep.txt"), "keep");
}

}  // namespace
}  // namespace tolmo::updater
