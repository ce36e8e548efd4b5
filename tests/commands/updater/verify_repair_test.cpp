// SPDX-License-Identifier: MIT
// The install record the download run keeps, verification against it, and
// the repair that fetches only the damaged entries, against real loopback
// hosts: the tests' content host (which counts the bytes it serves) and
// nginx.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "../../support/updater/content_host.h"
#include "../../support/updater/updater_test_support.h"
#include "commands/updater/download_update.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/repair_install.h"
#include "commands/updater/verify_install.h"
#include "platform/curl_http_client.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace {

using test::Child;
using test::ContentHost;
using test::read_file;
using test::RecordingSink;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Counts the body bytes every answer brings, whoever serves them.
class CountingClient final : public platform::HttpClient {
 public:
  using HttpClient::stream;
  Result<platform::HttpResponseHead> stream(const platform::HttpRequest& request,
                                            const platform::TransferLimits& limits,
                                            const BodyOpener& open_body) override {
    ++m_requests;
    return m_inner.stream(
        request, limits,
        [&](const platform::HttpResponseHead& head) -> Result<std::optional<ChunkHandler>> {
          TRY_ASSIGN(std::optional<ChunkHandler> handler, open_body(head));
          if (!handler) return handler;
          return std::optional<ChunkHandler>(
              [this, inner = std::move(*handler)](std::string_view chunk) {
                m_bytes += chunk.size();
                return inner(chunk);
              });
        });
  }
  std::uint64_t bytes() const { return m_bytes; }
  int requests() const { return m_requests; }
  void reset() {
    m_bytes = 0;
    m_requests = 0;
  }

 private:
  platform::CurlHttpClient m_inner;
  std::atomic<std::uint64_t> m_bytes{0};
  std::atomic<int> m_requests{0};
};

std::uint32_t crc_of(const std::string& bytes) {
  return zip::crc32_update(
      0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The paths at which two trees (snapshot_tree()) differ.
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> paths;
  for (const auto& [path, what] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != what) paths.push_back(path);
  }
  for (const auto& [path, what] : b) {
    if (!a.contains(path)) paths.push_back(path);
  }
  return paths;
}

const RecordedFile* find_file(const InstallRecord& record, const std::string& path) {
  for (const RecordedFile& file : record.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// The chain of make_chain.py (base 1.0, patches 1.1 to 1.3) with 60 files
// of 4 KiB, installed to the newest version once per suite; each test gets
// its own copies of the host's files and of the install.
class VerifyRepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_content = new TempDir;
    s_installed = new TempDir;
    Child maker({"/usr/bin/python3", TOLMO_SOURCE_DIR "/tests/support/updater/make_chain.py",
                 s_content->path().string(), "60", "4096"});
    ASSERT_EQ(maker.wait(), 0);
    ContentHost host(s_content->path());
    platform::CurlHttpClient client;
    RecordingSink events;
    WorkerPool blocking{"test-blocking", 0, 4};
    DownloadContext context{client, host.url(), events, blocking};
    const fs::path install = s_installed->path() / "game";
    ASSERT_TRUE(download_update(context, install.string()));  // the base
    ASSERT_TRUE(download_update(context, install.string()));  // the patches
    ASSERT_EQ(read_file(install / "version.txt"), "1.3");
  }
  static void TearDownTestSuite() {
    delete s_content;
    delete s_installed;
    s_content = s_installed = nullptr;
  }

  void SetUp() override {
    fs::copy(s_content->path(), root(), fs::copy_options::recursive);
    fs::copy(s_installed->path() / "game", install(), fs::copy_options::recursive);
    m_intact = snapshot_tree(install());
  }

  const fs::path& root() const { return m_content.path(); }
  fs::path install() const { return m_install.path() / "game"; }

  InstallRecord record() const {
    auto read = read_install_record(install());
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : InstallRecord{};
  }

  Result<Json> verify() { return verify_install_command(m_events, install().string()); }
  Result<Json> repair(const std::string& content_url, const std::string& pubkey = {}) {
    DownloadContext context{m_client, content_url, m_events, m_blocking};
    context.content_pubkey = pubkey;
    m_client.reset();
    return repair_install_command(context, install().string());
  }

  // Damages three files: one removed, one cut short, one with a byte flipped.
  std::vector<std::string> damage() {
    fs::remove(install() / "data/d1/f1.bin");
    fs::resize_file(install() / "data/d3/f13.bin", 1000);
    std::string exe = read_file(install() / "Tolmo.app/Contents/MacOS/Tolmo");
    exe[3] ^= 0x20;
    write_file(install() / "Tolmo.app/Contents/MacOS/Tolmo", exe);
    return {"Tolmo.app/Contents/MacOS/Tolmo", "data/d1/f1.bin", "data/d3/f13.bin"};
  }

  static inline TempDir* s_content = nullptr;
  static inline TempDir* s_installed = nullptr;
  TempDir m_content;
  TempDir m_install;
  std::map<std::string, std::string> m_intact;
  RecordingSink m_events;
  WorkerPool m_blocking{"test-blocking", 0, 4};
  CountingClient m_client;
};

TEST_F(VerifyRepairTest, RecordHoldsWhatTheArchivesWroteLast) {
  InstallRecord rec = record();
  EXPECT_TRUE(rec.complete);
  // Every file on disk but the launcher's own is recorded, with its size
  // and CRC-32, and nothing else is.
  std::size_t on_disk = 0;
  for (const auto& [path, what] : m_intact) {
    if (what[0] != 'f' || path == "version.txt" || path == ".tolmo-install" ||
        path == kInstallRecordName) {
      continue;
    }
    ++on_disk;
    const RecordedFile* file = find_file(rec, path);
    ASSERT_NE(file, nullptr) << path;
    std::string content = read_file(install() / path);
    EXPECT_EQ(file->size, content.size()) << path;
    EXPECT_EQ(file->crc32, crc_of(content)) << path;
  }
  EXPECT_EQ(on_disk, rec.files.size());
  auto archive_of = [&](const std::string& path) {
    const RecordedFile* file = find_file(rec, path);
    return file ? rec.archives[file->archive] : RecordedArchive{};
  };
  // Written by the base only; replaced by the first patch; by the last one.
  EXPECT_EQ(archive_of("data/d1/f1.bin"), (RecordedArchive{"1.0", ArchiveKind::Base}));
  EXPECT_EQ(archive_of("data/d0/f10.bin"), (RecordedArchive{"1.1", ArchiveKind::Patch}));
  EXPECT_EQ(archive_of("Tolmo.app/Contents/MacOS/Tolmo"),
            (RecordedArchive{"1.3", ArchiveKind::Patch}));
  // 1.2 dropped data/d2: its files left the record with the clean-up.
  EXPECT_EQ(find_file(rec, "data/d2/f2.bin"), nullptr);
  EXPECT_FALSE(fs::exists(install() / "data/d2"));
}

TEST_F(VerifyRepairTest, VerificationFindsMissingTruncatedAndChangedFilesOnly) {
  auto clean = verify();
  ASSERT_TRUE(clean) << clean.error();
  const std::size_t checked = record().files.size();
  EXPECT_EQ(*clean, (Json{{"checked", checked}, {"damaged", Json::array()}}));

  std::vector<std::string> damaged = damage();
  // The player's own files are none of verification's business.
  write_file(install() / "data/d1/my-notes.txt", "mine");
  write_file(install() / "screenshots/one.png", "png");
  m_events.clear();
  auto found = verify();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (Json{{"checked", checked}, {"damaged", damaged}}));
  // Progress in increasing order, ending with the verdict.
  std::uint64_t last = 0;
  auto events = m_events.events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "verify_progress");
    if (event.payload["phase"] == "verifying") {
      EXPECT_GE(event.payload["progress"].get<std::uint64_t>(), last);
      last = event.payload["progress"];
    }
  }
  EXPECT_EQ(last, checked);
  EXPECT_EQ(events.back().payload["phase"], "done");
  EXPECT_EQ(events.back().payload["message"], "3 files are damaged.");
}

TEST_F(VerifyRepairTest, GameWithoutRecordIsOfferedAReinstall) {
  fs::remove(install() / kInstallRecordName);
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, (Json{{"checked", 0}, {"damaged", Json::array()}, {"recorded", false}}));

  // The repair is then a reinstall, which writes a record again.
  ContentHost host(root());
  fs::remove(install() / "data/d1/f1.bin");
  auto repaired = repair(host.url());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["reinstalled"], true);
  EXPECT_EQ(differences(snapshot_tree(install()), m_intact), std::vector<std::string>{});
}

// Repair by range from our host and from nginx: only the damaged entries
// travel (at most their compressed sizes plus 64 KiB per archive), and the
// files come back byte for byte, modes included.
TEST_F(VerifyRepairTest, RepairFetchesOnlyTheDamagedEntries) {
  InstallRecord rec = record();
  std::vector<std::string> damaged = damage();
  std::uint64_t bound = 0;
  std::set<std::size_t> archives;
  for (const std::string& path : damaged) {
    bound += find_file(rec, path)->compressed_size;
    archives.insert(find_file(rec, path)->archive);
  }
  bound += archives.size() * 65536;

  ContentHost host(root());
  auto repaired = repair(host.url());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, (Json{{"repaired", damaged}}));
  EXPECT_EQ(differences(snapshot_tree(install()), m_intact), std::vector<std::string>{});
  EXPECT_LE(host.served_bytes(), bound);
  EXPECT_EQ(m_client.bytes(), host.served_bytes());
  EXPECT_EQ(m_events.events().back().payload["message"], "Repaired 3 files.");

  damage();
  test::Nginx nginx(root());
  repaired = repair(nginx.url());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(differences(snapshot_tree(install()), m_intact), std::vector<std::string>{});
  EXPECT_LE(m_client.bytes(), bound);
}

TEST_F(VerifyRepairTest, HostWithoutRangesServesEachArchiveOnce) {
  std::vector<std::string> damaged = damage();
  // Two of the damaged files come from the base archive.
  fs::remove(install() / "data/d5/f5.bin");
  damaged.push_back("data/d5/f5.bin");
  ContentHost host(root(), {{"/mac/1.0.base.zip", {{"ranges", false}}}});
  auto repaired = repair(host.url());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, (Json{{"repaired", damaged}}));
  EXPECT_EQ(differences(snapshot_tree(install()), m_intact), std::vector<std::string>{});
  // The base whole, once; the last patch's entry by range.
  std::uint64_t base = fs::file_size(root() / "mac/1.0.base.zip");
  EXPECT_GE(host.served_bytes(), base);
  EXPECT_LT(host.served_bytes(), base + 65536);
}

TEST_F(VerifyRepairTest, FilesThatCannotComeBackAreNamedAndLeftAsTheyWere) {
  damage();
  struct Case {
    Json mode;
    const char* reason;
  };
  for (const Case& c : {Case{{{"status", 404}}, "HTTP 404 Not Found fetching "},
                        Case{{{"corrupt", "all"}}, "Invalid checksum"}}) {
    SCOPED_TRACE(c.mode.dump());
    const auto before = snapshot_tree(install());
    ContentHost host(root(), {{"/mac/1.0.base.zip", c.mode}});
    auto repaired = repair(host.url());
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().find("Could not repair 2 files: data/d1/f1.bin, data/d3/f13.bin ("),
              0u)
        << repaired.error();
    EXPECT_NE(repaired.error().find(c.reason), std::string::npos) << repaired.error();
    // The patch's file came back; the base's two stay as they were, and no
    // temporary file is left beside them.
    auto after = snapshot_tree(install());
    EXPECT_EQ(after["Tolmo.app/Contents/MacOS/Tolmo"], m_intact["Tolmo.app/Contents/MacOS/Tolmo"]);
    EXPECT_EQ(after.count("data/d1/f1.bin"), 0u);
    EXPECT_EQ(after["data/d3/f13.bin"], before.at("data/d3/f13.bin"));
    for (const auto& [path, what] : after) EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    // Damage the executable again for the next case.
    std::string exe = read_file(install() / "Tolmo.app/Contents/MacOS/Tolmo");
    exe[3] ^= 0x20;
    write_file(install() / "Tolmo.app/Contents/MacOS/Tolmo", exe);
  }
}

// A host that answers a range request with the whole archive writes no
// more than the archive can hold, and nothing that would not fit.
TEST_F(VerifyRepairTest, WholeAnswersToRangesAreBoundedBeforeTheyAreWritten) {
  const std::string base = "/mac/1.0.base.zip";
  struct Case {
    const char* what;
    Json mode;
    std::string reason;
  };
  const Case cases[] = {
      {"no length, endless", {{"endless", true}}, "without saying its length"},
      {"no length", {{"ranges", false}, {"length", "none"}}, "without saying its length"},
      {"shorter than the entries recorded in it",
       {{"ranges", false}, {"length", 100}},
       "with other bytes"},
      {"larger than the disk",
       {{"ranges", false}, {"length", 1ull << 60}},
       "Not enough disk space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install());
    fs::copy(s_installed->path() / "game", install(), fs::copy_options::recursive);
    damage();
    ContentHost host(root(), {{base, c.mode}});
    auto repaired = repair(host.url());
    ASSERT_FALSE(repaired);
    EXPECT_NE(repaired.error().find(c.reason), std::string::npos) << repaired.error();
    EXPECT_LT(m_client.bytes(), 1u << 20);
    EXPECT_FALSE(fs::exists(install() / ".patch_tmp/repair"));
  }
}

// Links planted in the game folder and a record tampered to lead through
// them: the repair writes and removes nothing outside the folder.
TEST_F(VerifyRepairTest, RepairNeverReachesOutsideTheFolder) {
  const fs::path outside = m_install.path() / "outside";
  auto tamper_record = [&](const std::function<void(Json&)>& change) {
    Json json = Json::parse(read_file(install() / kInstallRecordName));
    change(json);
    write_file(install() / kInstallRecordName, json.dump());
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"the staging folder is a link",
       [&] { fs::create_directory_symlink(outside, install() / ".patch_tmp"); }},
      {"the repair folder is a link",
       [&] {
         fs::create_directories(install() / ".patch_tmp");
         fs::create_directory_symlink(outside, install() / ".patch_tmp/repair");
       }},
      {"a row runs through a folder link",
       [&] {
         fs::create_directory_symlink(outside, install() / "lnk");
         tamper_record([](Json& json) {
           Json& files = json["files"];
           for (const Json& row : files) {
             if (row[0] == "data/d1/f1.bin") {
               Json copy = row;
               copy[0] = "lnk/notes.txt";
               files.push_back(copy);
               break;
             }
           }
           std::vector<Json> rows(files.begin(), files.end());
           std::sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return a[0] < b[0]; });
           files = rows;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install());
    fs::copy(s_installed->path() / "game", install(), fs::copy_options::recursive);
    fs::remove_all(outside);
    write_file(outside / "notes.txt", "the player's notes");
    write_file(outside / "repair/keep.txt", "kept");
    write_file(outside / "entry-0", "kept too");
    const auto before = snapshot_tree(outside);
    c.plant();
    damage();
    ContentHost host(root());
    (void)repair(host.url());
    EXPECT_EQ(snapshot_tree(outside), before);
    // The game's own damaged files came back all the same.
    auto tree = snapshot_tree(install());
    for (const std::string& path : damage()) EXPECT_EQ(tree[path], m_intact[path]) << path;
  }
}

// The record is read only when it is a regular file of a bounded size:
// nothing is followed or read whole before the check.
TEST_F(VerifyRepairTest, RecordsThatAreNotPlainFilesAreRefusedUnread) {
  const fs::path outside = m_install.path() / "outside.json";
  const std::string record_text = read_file(install() / kInstallRecordName);
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* text;
  };
  const Case cases[] = {
      {"a link to a record outside",
       [&] {
         write_file(outside, record_text);
         fs::remove(install() / kInstallRecordName);
         fs::create_symlink(outside, install() / kInstallRecordName);
       },
       "is not a regular file"},
      {"larger than any game's",
       [&] { fs::resize_file(install() / kInstallRecordName, kInstallRecordLimit + 1); },
       "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install());
    fs::copy(s_installed->path() / "game", install(), fs::copy_options::recursive);
    c.plant();
    auto verified = verify();
    ASSERT_FALSE(verified) << verified->dump();
    EXPECT_NE(verified.error().find(c.text), std::string::npos) << verified.error();
    ContentHost host(root());
    auto repaired = repair(host.url());
    ASSERT_FALSE(repaired);
    EXPECT_NE(repaired.error().find(c.text), std::string::npos) << repaired.error();
    EXPECT_EQ(host.take_requests().size(), 0u);
  }
}

// With a content key, only bytes a signed digest covers are written: the
// damaged entries by range where the signed catalogue pins the archive's
// entry index (each checked against its SHA-256), else the archives whole,
// checked against the signed catalogue.
class SignedRepairTest : public VerifyRepairTest {
 protected:
  void SetUp() override {
    VerifyRepairTest::SetUp();
    const fs::path pub = m_keys.path() / "content.pub", secret = m_keys.path() / "content.key";
    Child keys({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()},
               Child::Output::Discard);
    ASSERT_EQ(keys.wait(), 0);
    Child publisher({"/usr/bin/python3", TOLMO_SOURCE_DIR "/tools/publish/tolmo-publish-catalogue",
                     (root() / "version-history.json").string(), "--sign", secret.string()},
                    Child::Output::Discard);
    ASSERT_EQ(publisher.wait(), 0);
    const std::string encode = "base64 -w0 '" + pub.string() + "' > '" + pub.string() + ".b64'";
    ASSERT_EQ(std::system(encode.c_str()), 0);
    m_pubkey = read_file(pub.string() + ".b64");
  }
  TempDir m_keys;
  std::string m_pubkey;
};

TEST_F(SignedRepairTest, RepairWritesOnlySignedBytes) {
  std::vector<std::string> damaged = damage();
  test::Nginx nginx(root());
  nginx.take_requests();
  auto repaired = repair(nginx.url(), m_pubkey);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, (Json{{"repaired", damaged}}));
  EXPECT_EQ(differences(snapshot_tree(install()), m_intact), std::vector<std::string>{});
  // Each archive's pinned index: the damaged entries by range, none whole.
  for (const auto& r : nginx.take_requests("/mac/")) {
    if (!r.path.ends_with(".entries.json")) {
      EXPECT_FALSE(r.range.empty()) << r.path;
    }
  }

  // Without the indexes, the archives whole.
  for (const auto& entry : fs::directory_iterator(root() / "mac")) {
    if (entry.path().string().ends_with(".entries.json")) fs::remove(entry.path());
  }
  damaged = damage();
  repaired = repair(nginx.url(), m_pubkey);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, (Json{{"repaired", damaged}}));
  EXPECT_EQ(differences(snapshot_tree(install()), m_intact), std::vector<std::string>{});

  // An archive whose entries are all still right, but which is no longer
  // the one the catalogue signed: nothing of it is written.
  damage();
  const auto before = snapshot_tree(install());
  {
    // The first entry's modification time: no entry's content changes. A
    // bit flipped, not a byte set: the time the fixture was made may hold
    // any value there.
    std::fstream base(root() / "mac/1.0.base.zip", std::ios::binary | std::ios::in | std::ios::out);
    base.seekg(10);
    const char old = static_cast<char>(base.get());
    base.seekp(10);
    base.put(static_cast<char>(old ^ 0x01));
  }
  // Without a key its entries would pass.
  ASSERT_TRUE(repair(nginx.url()));
  damage();
  repaired = repair(nginx.url(), m_pubkey);
  ASSERT_FALSE(repaired);
  EXPECT_NE(repaired.error().find("is damaged: expected SHA-256"), std::string::npos)
      << repaired.error();
  auto after = snapshot_tree(install());
  EXPECT_EQ(after.count("data/d1/f1.bin"), 0u);
  EXPECT_EQ(after["data/d3/f13.bin"], before.at("data/d3/f13.bin"));
}

// A repair killed half-way, then verified and repaired again, ends with the
// intact install; tolmo-invoke stands in for the launcher.
TEST_F(VerifyRepairTest, KilledRepairConvergesOnTheNextOne) {
  for (int i = 0; i < 16; ++i) {
    if (i % 10 == 2) continue;  // data/d2 went with 1.2
    ASSERT_TRUE(fs::remove(install() / ("data/d" + std::to_string(i % 10)) /
                           ("f" + std::to_string(i) + ".bin")));
  }
  // 256 bytes every 20 ms.
  const Json slowly = {{"piece", 256}, {"pause", 0.02}};
  ContentHost slow(root(), {{"/mac/1.0.base.zip", slowly}, {"/mac/1.1.patch.zip", slowly}});
  auto invoke = [&](const std::string& command, const std::string& url) {
    return std::make_unique<Child>(
        std::vector<std::string>{TOLMO_BINARY_DIR "/tools/tolmo-invoke", "--content-url", url,
                                 "--content-pubkey", "", command,
                                 Json{{"installDir", install().string()}}.dump()},
        Child::Output::Pipe);
  };
  {
    auto run = invoke("repair_install", slow.url());
    // Killed once it has fetched part of what it needs.
    for (std::string line = run->read_line(); !line.empty(); line = run->read_line()) {
      Json event = Json::parse(line);
      if (event.contains("event") && event["payload"]["phase"] == "repairing" &&
          event["payload"]["progress"].get<std::uint64_t>() > 20000) {
        break;
      }
    }
    run->kill_now();
    run->wait();
  }
  auto verified = invoke("verify_install", slow.url());
  std::string out = verified->read_all();
  EXPECT_EQ(verified->wait(), 0) << out;
  EXPECT_NE(out.find("\"damaged\":[\"data/"), std::string::npos) << out;

  ContentHost host(root());
  auto again = invoke("repair_install", host.url());
  out = again->read_all();
  EXPECT_EQ(again->wait(), 0) << out;
  EXPECT_NE(out.find("{\"ok\":{\"repaired\":["), std::string::npos) << out;
  auto tree = snapshot_tree(install());
  for (const auto& [path, what] : m_intact) EXPECT_EQ(tree[path], what) << path;
}

}  // namespace
}  // namespace tolmo::updater
