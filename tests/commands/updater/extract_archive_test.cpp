// SPDX-License-Identifier: MIT
#include "commands/updater/install/extract_archive.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <set>

#include "base/json.h"
#include "tests/zip/fixtures.h"

namespace tolmo::updater {
namespace {

namespace fs = std::filesystem;
using testing::deflated_entry;
using testing::read_file_bytes;
using testing::ScratchDir;
using testing::TestZipWriter;
using testing::zip_fixtures_dir;

// Runs extract_archive and records its events.
struct Extraction {
  Result<void> result;
  std::vector<ProgressPayload> events;
};

Extraction extract(const fs::path& archive, const fs::path& install_dir) {
  Extraction run;
  run.result = extract_archive(
      archive, install_dir, [&](const ProgressPayload& payload) { run.events.push_back(payload); });
  return run;
}

std::vector<std::string> messages(const Extraction& run) {
  std::vector<std::string> out;
  for (const auto& e : run.events) out.push_back(e.message);
  return out;
}

// Every path under `root`, relative, with "/" after directories.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

mode_t default_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A scratch area with the install directory and the archive side by side,
// so tests can also check that nothing appears next to the install dir.
struct Area {
  ScratchDir scratch;
  fs::path install = scratch.path() / "install";
  fs::path archive = scratch.path() / "archive.zip";
  Area() { fs::create_directories(install); }
  std::set<std::string> outside() const {
    std::set<std::string> out = tree(scratch.path());
    std::erase_if(out,
                  [](const std::string& p) { return p.size() > 8 && p.rfind("install/", 0) == 0; });
    return out;
  }
};

const std::set<std::string> kOnlyArchiveAndInstall = {"archive.zip", "install/"};

TEST(ExtractArchive, EmptyArchiveSucceedsWithoutEvents) {
  Area area;
  TestZipWriter(area.archive).finish();
  Extraction run = extract(area.archive, area.install);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(tree(area.install).empty());
}

TEST(ExtractArchive, SkippedThirdEntrySendsNoEvent) {
  Area area;
  TestZipWriter writer(area.archive);
  writer.add("one.txt", "1");
  writer.add("two.txt", "2");
  writer.add("a/../b", "skipped");
  writer.add("four.txt", "4");
  writer.add("five.txt", "5");
  writer.finish();
  Extraction run = extract(area.archive, area.install);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(messages(run), (std::vector<std::string>{
                               "Extracting files\u2026 (1/5)", "Extracting files\u2026 (2/5)",
                               "Extracting files\u2026 (4/5)", "Extracting files\u2026 (5/5)"}));
  for (const auto& e : run.events) {
    EXPECT_EQ(e.phase, ProgressPhase::Extracting);
    EXPECT_EQ(e.total, 5u);
  }
  EXPECT_EQ(run.events[2].progress, 4u);
  EXPECT_EQ(tree(area.install),
            (std::set<std::string>{"one.txt", "two.txt", "four.txt", "five.txt"}));
  EXPECT_EQ(area.outside(), kOnlyArchiveAndInstall);
  EXPECT_EQ(extracting_message(12, 345), "Extracting files\u2026 (12/345)");
  EXPECT_EQ(progress_json(run.events[0]).dump(),
            "{\"phase\":\"extracting\",\"progress\":1,\"total\":5,\"message\":\"Extracting "
            "files\u2026 (1/5)\"}");
}

TEST(ExtractArchive, HostileAndEmptyNamesAreSkipped) {
  Area area;
  fs::path absolute = area.scratch.path() / "absolute-target";
  TestZipWriter writer(area.archive);
  writer.add("../escape.txt", "no");
  writer.add(absolute.string(), "no");
  writer.add("/tmp/x", "no");
  writer.add("notes..txt", "no");
  writer.add("dir/../../up.txt", "no");
  writer.add("", "no");
  writer.add(".", "no");
  writer.add("./", "");
  writer.add("./.", "no");
  writer.add(std::string("nul\0byte", 8), "no");
  writer.add("kept.txt", "yes");
  writer.finish();
  std::ofstream(area.install / "existing.txt") << "untouched";
  Extraction run = extract(area.archive, area.install);
  ASSERT_TRUE(run.result) << run.result.error();
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].progress, 11u);
  EXPECT_EQ(tree(area.install), (std::set<std::string>{"existing.txt", "kept.txt"}));
  EXPECT_EQ(read_file_bytes(area.install / "existing.txt"), "untouched");
  EXPECT_EQ(area.outside(), kOnlyArchiveAndInstall);
  EXPECT_FALSE(fs::exists("/tmp/x") && read_file_bytes("/tmp/x") == "no");
}

TEST(ExtractArchive, CreatesMissingParentsAndDirectoryEntries) {
  Area area;
  TestZipWriter writer(area.archive);
  writer.add("a/b/c.txt", "deep");
  writer.add("x/", "");
  writer.finish();
  Extraction run = extract(area.archive, area.install);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(messages(run), (std::vector<std::string>{"Extracting files\u2026 (1/2)",
                                                     "Extracting files\u2026 (2/2)"}));
  EXPECT_EQ(tree(area.install), (std::set<std::string>{"a/", "a/b/", "a/b/c.txt", "x/"}));
  EXPECT_EQ(read_file_bytes(area.install / "a/b/c.txt"), "deep");
}

TEST(ExtractArchive, ReplacesALongerFileCompletely) {
  Area area;
  std::ofstream(area.install / "data.txt") << std::string(10000, 'o');
  TestZipWriter writer(area.archive);
  writer.add("data.txt", "short");
  writer.finish();
  ASSERT_TRUE(extract(area.archive, area.install).result);
  EXPECT_EQ(read_file_bytes(area.install / "data.txt"), "short");
  EXPECT_EQ(tree(area.install), (std::set<std::string>{"data.txt"}));  // no temporary left
}

TEST(ExtractArchive, WritesDefaultModesWhateverTheArchiveSays) {
  Area area;
  TestZipWriter writer(area.archive);
  TestZipWriter::Entry exe;
  exe.name = "Tolmo.app/Contents/MacOS/Tolmo";
  exe.data = "#!/bin/sh\n";
  exe.unix_mode = 0100755;
  writer.add(exe);
  writer.finish();
  ASSERT_TRUE(extract(area.archive, area.install).result);
  struct stat info {};
  ASSERT_EQ(::stat((area.install / exe.name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, default_file_mode());
}

TEST(ExtractArchive, SymbolicLinkEntriesBecomePlainFiles) {
  Area area;
  fs::copy_file(zip_fixtures_dir() / "infozip-symlinks.zip", area.archive);
  Extraction run = extract(area.archive, area.install);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_FALSE(fs::is_symlink(area.install / "escape"));
  EXPECT_EQ(read_file_bytes(area.install / "escape"), "../../outside/target");
  EXPECT_EQ(read_file_bytes(area.install / "bin/link.sh"), "real.sh");
  EXPECT_EQ(area.outside(), kOnlyArchiveAndInstall);
}

TEST(ExtractArchive, AnExistingLinkAtTheTargetIsReplacedNotFollowed) {
  Area area;
  fs::path victim = area.scratch.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, area.install / "game.dat");
  TestZipWriter writer(area.archive);
  writer.add("game.dat", "new content");
  writer.finish();
  ASSERT_TRUE(extract(area.archive, area.install).result);
  EXPECT_EQ(read_file_bytes(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(area.install / "game.dat"));
  EXPECT_EQ(read_file_bytes(area.install / "game.dat"), "new content");
}

TEST(ExtractArchive, TruncatedArchiveFailsBeforeAnyEvent) {
  Area area;
  std::string whole = read_file_bytes(zip_fixtures_dir() / "infozip-deflate.zip");
  std::ofstream(area.archive, std::ios::binary) << whole.substr(0, whole.size() / 2);
  Extraction run = extract(area.archive, area.install);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "invalid Zip archive: Could not find central directory end");
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(tree(area.install).empty());
}

TEST(ExtractArchive, MissingArchiveFailsWithTheSystemText) {
  Area area;
  Extraction run = extract(area.scratch.path() / "absent.zip", area.install);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "No such file or directory (os error 2)");
}

TEST(ExtractArchive, ChecksumFailureLeavesNoPartialFile) {
  Area area;
  std::ofstream(area.install / "b.txt") << "old b";
  TestZipWriter writer(area.archive);
  writer.add("a.txt", "fine");
  TestZipWriter::Entry bad;
  bad.name = "b.txt";
  bad.data = std::string(50000, 'b');
  bad.crc_override = true;
  bad.crc = 42;
  writer.add(bad);
  writer.add("c.txt", "never reached");
  writer.finish();
  Extraction run = extract(area.archive, area.install);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "Invalid checksum");
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_EQ(read_file_bytes(area.install / "b.txt"), "old b");
  EXPECT_EQ(tree(area.install), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST(ExtractArchive, EncryptedAndUnsupportedEntriesFailWithTheReaderText) {
  for (auto [file, text] :
       {std::pair<const char*, const char*>{
            "infozip-zipcrypto.zip", "unsupported Zip archive: Password required to decrypt file"},
        {"7z-aes.zip", "unsupported Zip archive: Password required to decrypt file"},
        {"7z-ppmd.zip", "unsupported Zip archive: Compression method not supported"}}) {
    Area area;
    Extraction run = extract(zip_fixtures_dir() / file, area.install);
    ASSERT_FALSE(run.result) << file;
    EXPECT_EQ(run.result.error(), text);
    // Directory entries before the refused entry may have been made; no file.
    for (const std::string& path : tree(area.install)) EXPECT_EQ(path.back(), '/') << path;
  }
}

TEST(ExtractArchive, AFileWhereAFolderMustGoFailsWithTheSystemText) {
  Area area;
  std::ofstream(area.install / "a") << "a file";
  TestZipWriter writer(area.archive);
  writer.add("a/b.txt", "x");
  writer.finish();
  Extraction run = extract(area.archive, area.install);
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().find(" (os error "), std::string::npos) << run.result.error();
}

// Entries of every kind the extraction handles differently, enough of them
// that many are in flight at once: compressible Deflate (decoded whole),
// incompressible Deflate and stored entries (streamed), larger ones, folders.
std::vector<TestZipWriter::Entry> busy_entries(std::size_t count) {
  std::mt19937 random(11);
  std::vector<TestZipWriter::Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    std::string folder = "d" + std::to_string(i % 7) + "/";
    if (i % 50 == 49) {
      TestZipWriter::Entry entry;
      entry.name = folder + "sub" + std::to_string(i) + "/";
      entries.push_back(entry);
      continue;
    }
    std::size_t size = i % 97 == 0 ? 300000 : 100 + i * 13 % 4000;
    std::string content;
    if (i % 3 == 1) {
      content.resize(size);
      for (char& c : content) c = static_cast<char>(random());
    } else {
      while (content.size() < size) content += "entry " + std::to_string(i) + " line\n";
      content.resize(size);
    }
    std::string name = folder + "f" + std::to_string(i) + ".bin";
    if (i % 3 == 2) {
      TestZipWriter::Entry entry;
      entry.name = name;
      entry.data = content;
      entries.push_back(entry);
    } else {
      entries.push_back(deflated_entry(name, content));
    }
  }
  return entries;
}

std::string content_of(const TestZipWriter::Entry& entry);

// Events leave in central-directory order, one per entry, and a bad entry
// ends the run at its own place: everything before it written, no file of
// it or after it, no temporary file anywhere. (Folders that entries after it
// were to go into may have been made, and stay empty.)
TEST(ExtractArchive, ManyEntriesComeOutInOrderAndAFailureStopsAtItsEntry) {
  struct Case {
    const char* label;
    std::optional<std::size_t> bad;
    bool corrupt_stream;  // else a wrong checksum
    const char* text;
  };
  for (const Case& c :
       {Case{"all good", std::nullopt, false, ""},
        Case{"wrong checksum", 600, false, "Invalid checksum"},
        Case{"corrupt stream", 603, true, "invalid Zip archive: Corrupt Deflate data"},
        Case{"first entry", 0, false, "Invalid checksum"}}) {
    SCOPED_TRACE(c.label);
    Area area;
    std::vector<TestZipWriter::Entry> entries = busy_entries(700);
    if (c.bad) {
      TestZipWriter::Entry& entry = entries[*c.bad];
      ASSERT_EQ(entry.method, 8);
      if (c.corrupt_stream) {
        entry.data[0] = static_cast<char>(0xff);  // a reserved block type
      } else {
        entry.crc ^= 1;
      }
    }
    {
      TestZipWriter writer(area.archive);
      for (const auto& entry : entries) writer.add(entry);
      writer.finish();
    }
    Extraction run = extract(area.archive, area.install);
    std::size_t done = c.bad.value_or(entries.size());
    if (c.bad) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error(), c.text);
    } else {
      ASSERT_TRUE(run.result) << run.result.error();
    }
    ASSERT_EQ(run.events.size(), done);
    for (std::size_t i = 0; i < done; ++i) {
      ASSERT_EQ(run.events[i].progress, i + 1);
      ASSERT_EQ(run.events[i].total, entries.size());
    }
    std::set<std::string> expected;
    for (std::size_t i = 0; i < done; ++i) {
      const std::string& name = entries[i].name;
      expected.insert(name.substr(0, 3));  // its folder, "dN/"
      expected.insert(name);
      if (name.back() != '/') {
        EXPECT_EQ(read_file_bytes(area.install / name), content_of(entries[i])) << name;
      }
    }
    for (const std::string& path : tree(area.install)) {
      if (expected.contains(path)) continue;
      EXPECT_TRUE(path.back() == '/' && fs::is_empty(area.install / path)) << path;
    }
    for (const std::string& path : expected) EXPECT_TRUE(fs::exists(area.install / path)) << path;
    EXPECT_EQ(area.outside(), kOnlyArchiveAndInstall);
  }
}

// 40 busy entries, then `file` and `inner` (an entry that needs `file` as a
// folder), then 20 more under "late/".
void write_order_sensitive_archive(const fs::path& archive, const TestZipWriter::Entry& file,
                                   const TestZipWriter::Entry& inner) {
  std::vector<TestZipWriter::Entry> entries = busy_entries(40);
  entries.push_back(file);
  entries.push_back(inner);
  for (auto& entry : busy_entries(20)) {
    entry.name = "late/" + entry.name;
    entries.push_back(entry);
  }
  TestZipWriter writer(archive);
  for (const auto& entry : entries) writer.add(entry);
  writer.finish();
}

// Where the order in which entries reach the disk changes the outcome (a file
// "x" and then a file "x/y"), the result is that of extracting one entry
// after the other: "x" is written, and "x/y" fails on the folder it needs.
TEST(ExtractArchive, AnArchiveWhoseOrderMattersIsExtractedInOrder) {
  Area area;
  write_order_sensitive_archive(area.archive, deflated_entry("x", std::string(100000, 'x')),
                                deflated_entry("x/y", "y"));
  Extraction run = extract(area.archive, area.install);
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().find(" (os error "), std::string::npos) << run.result.error();
  EXPECT_EQ(run.events.size(), 41u);
  EXPECT_EQ(read_file_bytes(area.install / "x"), std::string(100000, 'x'));
  EXPECT_FALSE(fs::exists(area.install / "late"));
}

// Every archive of the fixture table that decodes extracts to its entries.
TEST(ExtractArchive, EveryGoodFixtureExtractsToItsEntries) {
  Json manifest = Json::parse(read_file_bytes(zip_fixtures_dir() / "manifest.json"));
  int checked = 0;
  for (const Json& archive : manifest["archives"]) {
    if (!archive.contains("entries")) continue;
    std::string file = archive["file"];
    SCOPED_TRACE(file);
    Area area;
    Extraction run = extract(zip_fixtures_dir() / file, area.install);
    ASSERT_TRUE(run.result) << run.result.error();
    std::size_t kept = 0;
    for (const Json& entry : archive["entries"]) {
      std::string name = entry["name"];
      if (is_skipped_entry_name(name)) continue;
      ++kept;
      if (entry.contains("content")) {
        EXPECT_EQ(read_file_bytes(area.install / name),
                  read_file_bytes(zip_fixtures_dir() / entry["content"].get<std::string>()))
            << name;
      } else {
        EXPECT_TRUE(fs::is_directory(area.install / name)) << name;
      }
    }
    EXPECT_EQ(run.events.size(), kept);
    ++checked;
  }
  EXPECT_GT(checked, 15);
}

// A name the file system cannot hold fails the archive before anything is
// written or any work is spent on its folders (four names of 32,000 levels
// once took gigabytes in the check for order-dependent archives).
TEST(ExtractArchive, NamesTooLongForTheFileSystemAreRefusedUpFront) {
  std::string deep;
  for (int i = 0; i < 32000; ++i) deep += "a/";
  std::string over_path_limit;
  while (over_path_limit.size() < 4200) over_path_limit += "folder/";
  struct Case {
    const char* label;
    std::vector<std::string> names;
  };
  for (const Case& c : {
           Case{"component over NAME_MAX", {std::string(256, 'n') + "/file"}},
           Case{"path over PATH_MAX", {over_path_limit + "file"}},
           Case{"deep names", {deep + "f", deep + "g", deep + "h", deep + "i"}},
       }) {
    SCOPED_TRACE(c.label);
    Area area;
    {
      TestZipWriter writer(area.archive);
      writer.add("first.txt", "would be written first, one entry at a time");
      for (const std::string& name : c.names) writer.add(name, "x");
      writer.add("last.txt", "after");
      writer.finish();
    }
    Extraction run = extract(area.archive, area.install);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "File name too long (os error 36)");
    EXPECT_TRUE(run.events.empty());
    EXPECT_TRUE(tree(area.install).empty());
  }
  // At the limits themselves the names are written.
  Area area;
  const std::string longest_component(255, 'c');
  {
    TestZipWriter writer(area.archive);
    writer.add(longest_component + "/" + longest_component, "fits");
    writer.finish();
  }
  Extraction run = extract(area.archive, area.install);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(read_file_bytes(area.install / longest_component / longest_component), "fits");
}

// Each file is written under a temporary name in its target's folder,
// longer than most file names: a file whose own path fits but whose
// temporary path does not is refused before anything is written as well.
TEST(ExtractArchive, ATemporaryNameOverThePathLimitIsRefusedUpFront) {
  Area area;
  // The file's path takes PATH_MAX - 1 bytes; the temporary's would not fit.
  const std::size_t length = PATH_MAX - 1 - (area.install.native().size() + 1);
  std::string name;
  while (name.size() + 11 < length) name += std::string(9, 'd') + "/";
  name += std::string(length - name.size(), 'f');
  ASSERT_EQ(area.install.native().size() + 1 + name.size(), std::size_t{PATH_MAX - 1});
  {
    TestZipWriter writer(area.archive);
    writer.add("first.txt", "would be written first, one entry at a time");
    writer.add(name, "x");
    writer.finish();
  }
  Extraction run = extract(area.archive, area.install);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "File name too long (os error 36)");
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(tree(area.install).empty());
}

// A file and a folder of the same path, however the names are spelt, make
// the archive go one entry at a time: the result is that of extracting in
// order ("x" written, the entry that needs "x" as a folder failing),
// whatever the timing of the workers.
TEST(ExtractArchive, FileAndFolderOfOnePathGoInOrderWhateverTheSpelling) {
  for (auto [file, inner] : {std::pair<const char*, const char*>{"data/x", "./data//x/y"},
                             {"data/x", "data/x/./y/"},
                             {"a/./data/x", "a//data/x/deeper/z"}}) {
    SCOPED_TRACE(std::string(file) + " and " + inner);
    Area area;
    write_order_sensitive_archive(
        area.archive, deflated_entry(file, std::string(100000, 'x')),
        deflated_entry(inner, std::string(inner).ends_with("/") ? "" : "y"));
    Extraction run = extract(area.archive, area.install);
    ASSERT_FALSE(run.result);
    EXPECT_NE(run.result.error().find(" (os error "), std::string::npos) << run.result.error();
    EXPECT_EQ(run.events.size(), 41u);
    EXPECT_FALSE(fs::exists(area.install / "late"));
  }
}

// What an archive will write is weighed against the free space before
// anything is written: the files' sizes in whole blocks, less the files
// they replace, at the peak of putting them in place in order.
TEST(ExtractArchive, AnArchiveThatCannotFitIsRefusedBeforeAnythingIsWritten) {
  const std::string content(400000, 'c');  // 98 blocks of 4096 bytes: 401,408
  auto free_space = [](std::uint64_t bytes) {
    return [bytes](const fs::path&) -> Result<FreeSpace> { return FreeSpace{bytes, 4096}; };
  };
  struct Case {
    const char* label;
    bool files_there;  // the archive replaces files of its size
    std::uint64_t free;
    const char* text;  // empty: it fits
  };
  for (const Case& c : {
           Case{"fresh install, too little", false, 1204223,
                "Not enough disk space to install the game: 1.3 MB needed, 1.2 MB free in "},
           Case{"fresh install, just enough", false, 1204224, ""},
           Case{"replacing, one file's room", true, 401408, ""},
           Case{"replacing, less than one file", true, 401407,
                "Not enough disk space to install the game: 401.5 kB needed, 401.4 kB free in "},
       }) {
    SCOPED_TRACE(c.label);
    Area area;
    {
      TestZipWriter writer(area.archive);
      for (const char* name : {"a.bin", "b.bin", "c.bin"}) writer.add(name, content);
      writer.add("folder/", "");
      writer.finish();
    }
    if (c.files_there) {
      for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        std::ofstream(area.install / name) << std::string(400000, 'o');
      }
    }
    const auto before = tree(area.install);
    Extraction run;
    run.result = extract_archive(area.archive, area.install,
                                 [&](const ProgressPayload& p) { run.events.push_back(p); },
                                 {.free_space = free_space(c.free)});
    if (std::string(c.text).empty()) {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(run.events.size(), 4u);
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.text + area.install.string());
    EXPECT_TRUE(run.events.empty());
    EXPECT_EQ(tree(area.install), before);
    if (c.files_there) {
      EXPECT_EQ(read_file_bytes(area.install / "a.bin"), std::string(400000, 'o'));
    }
  }
}

// An entry may declare a size of nearly 2^64 bytes: the archive fails with a
// text, on every path (one entry, or several with workers), never by an
// exception out of the extraction or a worker. The real free space answers.
TEST(ExtractArchive, ImpossibleDeclaredSizesFailWithATextNotAnException) {
  for (std::size_t others : {0, 3}) {
    SCOPED_TRACE(others);
    Area area;
    {
      TestZipWriter writer(area.archive);
      for (std::size_t i = 0; i < others; ++i) writer.add("f" + std::to_string(i), "small");
      TestZipWriter::Entry huge = deflated_entry("huge.bin", std::string(5000, 'h'));
      huge.uncompressed_size = UINT64_MAX - 100;
      writer.add(huge);
      writer.finish();
    }
    Extraction run = extract(area.archive, area.install);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().starts_with(
        "Not enough disk space to install the game: 18.5 EB needed, "))
        << run.result.error();
    EXPECT_TRUE(tree(area.install).empty());
  }
}

// Every committed seed and every input that once tripped a fuzz target goes
// through the extraction without crashing; any outcome is fine.
TEST(ExtractArchive, CommittedCorpusNeverCrashes) {
  for (const char* folder : {"zip/seeds", "zip/regressions"}) {
    for (const auto& item : fs::directory_iterator(fs::path(TOLMO_TEST_DATA) / folder)) {
      SCOPED_TRACE(item.path().string());
      Area area;
      (void)extract(item.path(), area.install);
      EXPECT_EQ(area.outside(), (std::set<std::string>{"install/"}));
    }
  }
}

// A tmpfs of its own, for a disk that really fills up; mounting needs root.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at, const std::string& size) : m_path(at) {
    fs::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  fs::path m_path;
  bool m_mounted = false;
};

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// A patch that replaces large files on a nearly full disk needs room for one
// entry at a time, as extracting one by one would: the files held ahead of
// their turn stay within what the disk has to spare. And when the free space
// read was wrong (another writer took it meanwhile), a worker's failure is
// retried alone, so the run still ends as one by one would.
TEST(ExtractArchive, ReplacingLargeFilesNeedsRoomForOneEntryAtATime) {
  // Eight files of 1 MiB on a disk of 9.5 MiB: 1.5 MiB to spare.
  constexpr std::size_t kFiles = 8;
  constexpr std::size_t kSize = 1 << 20;
  struct Case {
    const char* label;
    bool overstated_free_space;
  };
  for (const Case& c : {Case{"true free space", false}, Case{"overstated free space", true}}) {
    SCOPED_TRACE(c.label);
    Area area;
    SmallFileSystem disk(area.install, "9728k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    {
      TestZipWriter writer(area.archive);
      for (std::size_t i = 0; i < kFiles; ++i) {
        std::ofstream(area.install / ("f" + std::to_string(i)), std::ios::binary)
            << noise(kSize, static_cast<unsigned>(i));
        writer.add("f" + std::to_string(i), noise(kSize, static_cast<unsigned>(100 + i)));
      }
      writer.finish();
    }
    ExtractOptions options;
    if (c.overstated_free_space) {
      options.free_space = [](const fs::path&) -> Result<FreeSpace> {
        return FreeSpace{std::uint64_t{1} << 40, 4096};
      };
    }
    Extraction run;
    run.result = extract_archive(
        area.archive, area.install, [&](const ProgressPayload& p) { run.events.push_back(p); },
        options);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.events.size(), kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      ASSERT_EQ(read_file_bytes(area.install / ("f" + std::to_string(i))),
                noise(kSize, static_cast<unsigned>(100 + i)));
    }
    EXPECT_EQ(tree(area.install).size(), kFiles);  // no temporary file left
  }
}

std::string content_of(const TestZipWriter::Entry& entry) {
  if (entry.method == 0) return entry.data;
  // Inflate the raw stream back with zlib, independent of the code under test.
  z_stream stream{};
  inflateInit2(&stream, -MAX_WBITS);
  std::string out(static_cast<std::size_t>(entry.uncompressed_size), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
  stream.avail_in = static_cast<uInt>(entry.data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  return out;
}

}  // namespace
}  // namespace tolmo::updater
