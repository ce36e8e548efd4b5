// SPDX-License-Identifier: MIT
// The table of archives made by real tools (tests/zip/make_fixtures.py) and
// what the reader must make of each: its entries with their exact contents
// (for some, the tree bsdtar extracts), or the exact failure text.
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "tests/zip/fixtures.h"
#include "zip/zip_archive.h"

namespace tolmo::zip {
namespace {

namespace fs = std::filesystem;
using testing::read_file_bytes;
using testing::zip_fixtures_dir;

// Reads the archives listed in kCases and checks each against the JSON manifest, which is parsed
// once and kept for the life of the process. read_all turns an archive into an Outcome, and the
// parameterized test compares that with the error text in the table or with the entries in the
// manifest. Table and manifest must name the same archives: a row missing from the manifest throws
// in manifest_entry, and an archive missing from the table fails CoversEveryArchiveInTheManifest.
const Json& manifest() {
  static const Json json = Json::parse(read_file_bytes(zip_fixtures_dir() / "manifest.json"));
  return json;
}

const Json& manifest_entry(const std::string& file) {
  for (const Json& archive : manifest()["archives"]) {
    if (archive["file"] == file) return archive;
  }
  throw std::runtime_error("not in manifest: " + file);
}

// The outcome of reading an archive whole: entries and contents, or the
// first failure text.
struct Outcome {
  std::vector<std::pair<ZipEntry, std::string>> entries;
  // Empty when the whole archive was read.
  std::string error;
};

// Stops at the first failure and returns its text with the entries completed before it. A failure
// to open therefore gives an empty list.
Outcome read_all(const fs::path& path) {
  Outcome outcome;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto source = FileSource::adopt(fd);
  if (!source) return {{}, source.error()};
  auto archive = ZipArchive::open(std::move(*source));
  if (!archive) return {{}, archive.error()};
  std::vector<std::uint8_t> buffer(8192);
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto reader = archive->open_entry(i);
    if (!reader) return {std::move(outcome.entries), reader.error()};
    std::string content;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) return {std::move(outcome.entries), n.error()};
      if (*n == 0) break;
      content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    // Reached only after a read of 0 bytes, so an entry that fails partway is left out along with
    // its partial content.
    outcome.entries.emplace_back(archive->entry(i), std::move(content));
  }
  return outcome;
}

struct Case {
  const char* file;
  const char* error;     // empty: the manifest's entries must come out
  bool at_open = false;  // the archive is refused before any entry is read
};

// The instantiation below registers these tests as Archives/FixtureTable, which keeps them apart
// from the plain tests that use the same suite name.
class FixtureTable : public ::testing::TestWithParam<Case> {};

TEST_P(FixtureTable, DecodesOrFailsAsExpected) {
  const Case& c = GetParam();
  const Json& expected = manifest_entry(c.file);
  Outcome outcome = read_all(zip_fixtures_dir() / c.file);
  if (*c.error != '\0') {
    EXPECT_EQ(outcome.error, c.error);
    // Without the flag, an error row says nothing about how many entries came out before the
    // failure.
    if (c.at_open) {
      EXPECT_TRUE(outcome.entries.empty());
    }
    // The manifest must record the same text. If it has no error field the default is an empty
    // string, which cannot equal the expected text here.
    EXPECT_EQ(expected.value("error", ""), c.error);
    return;
  }
  ASSERT_EQ(outcome.error, "");
  if (expected.contains("bsdtar")) {
    // The files we read are exactly the tree bsdtar extracted.
    std::set<std::string> ours;
    for (const auto& [entry, content] : outcome.entries) {
      if (!entry.is_directory()) ours.insert(entry.name);
    }
    std::set<std::string> theirs;
    fs::path tree = zip_fixtures_dir() / expected["bsdtar"].get<std::string>();
    for (const auto& item : fs::recursive_directory_iterator(tree)) {
      // Paths are made relative to the tree so that they compare with entry names. Only names are
      // compared here; contents follow below.
      if (item.is_regular_file()) theirs.insert(fs::relative(item.path(), tree).string());
    }
    EXPECT_EQ(ours, theirs);
  }
  const Json& entries = expected["entries"];
  // Stops the test on a mismatch, since the loop indexes both lists by the same i and relies on
  // their order.
  ASSERT_EQ(outcome.entries.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [entry, content] = outcome.entries[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, entries[i]["name"].get<std::string>());
    EXPECT_EQ(entry.method, entries[i]["method"].get<int>());
    EXPECT_FALSE(entry.encrypted());
    // The size declared in the archive must equal the number of bytes actually delivered.
    EXPECT_EQ(entry.uncompressed_size, content.size());
    if (entries[i].contains("content")) {
      EXPECT_EQ(content,
                read_file_bytes(zip_fixtures_dir() / entries[i]["content"].get<std::string>()));
    } else {
      // A manifest entry without a content file stands for a directory, which must yield no bytes.
      EXPECT_TRUE(entry.is_directory());
      EXPECT_EQ(content, "");
    }
  }
}

constexpr const char* kNoEnd = "invalid Zip archive: Could not find central directory end";

// An empty text means that the archive must read whole. Error texts are matched exactly, so
// rewording a message in the reader means changing both this table and the manifest.
const Case kCases[] = {
    {"infozip-stored.zip", ""},
    {"infozip-deflate.zip", ""},
    {"infozip-bzip2.zip", ""},
    {"infozip-pipe-descriptors.zip", ""},
    {"infozip-symlinks.zip", ""},
    {"infozip-zipcrypto.zip", "unsupported Zip archive: Password required to decrypt file"},
    {"7z-deflate64.zip", ""},
    {"7z-bzip2.zip", ""},
    {"7z-lzma.zip", ""},
    {"7z-xz.zip", ""},
    {"7z-aes.zip", "unsupported Zip archive: Password required to decrypt file"},
    {"7z-ppmd.zip", "unsupported Zip archive: Compression method not supported"},
    {"python-bzip2.zip", ""},
    {"python-lzma.zip", ""},
    {"python-deflate-descriptors.zip", ""},
    {"python-lzma-descriptors.zip", ""},
    {"python-empty.zip", ""},
    {"python-empty-lzma.zip", ""},
    {"python-max-comment.zip", ""},
    {"ours-zstd.zip", ""},
    {"ours-zip64.zip", ""},
    {"ours-fake-end-in-comment.zip", ""},
    {"ours-fake-end-at-tail.zip", ""},
    {"ours-names.zip", ""},
    {"ours-lzma-no-marker.zip", ""},
    {"ours-lzma-early-marker.zip", "invalid Zip archive: Corrupt LZMA data"},
    {"ours-multi-disk.zip",
     "unsupported Zip archive: Support for multi-disk files is not implemented"},
    {"ours-bad-offset.zip", kNoEnd},
    {"ours-short-offset.zip", "invalid Zip archive: Invalid local file header"},
    {"trailing-zero.zip", ""},
    {"trailing-junk.zip", ""},
    {"stub-infozip.zip", ""},
    {"stub-trailing-7z.zip", ""},
    {"overlap-one-header.zip", "invalid Zip archive: Overlapping entries", true},
    {"overlap-nested.zip", "invalid Zip archive: Overlapping entries", true},
    {"overlap-directory.zip", "invalid Zip archive: Entry overlaps the central directory", true},
    {"stub-overlap.zip", "invalid Zip archive: Overlapping entries", true},
    {"ours-bad-local.zip", "invalid Zip archive: Invalid local file header"},
    {"not-a-zip.zip", kNoEnd},
    {"tiny.zip", kNoEnd},
    {"truncated.zip", kNoEnd},
    {"bad-crc-stored.zip", "Invalid checksum"},
    {"bad-crc-deflate.zip", "Invalid checksum"},
    {"bad-crc-deflate64.zip", "Invalid checksum"},
    {"bad-crc-bzip2.zip", "Invalid checksum"},
    {"bad-crc-lzma.zip", "Invalid checksum"},
    {"bad-crc-xz.zip", "Invalid checksum"},
    {"bad-crc-zstd.zip", "Invalid checksum"},
    {"bad-crc-descriptors.zip", "Invalid checksum"},
};

INSTANTIATE_TEST_SUITE_P(Archives, FixtureTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the name is cut at the first dot and other characters
                           // become underscores: 7z-deflate64.zip gives 7z_deflate64. Two files
                           // that differ only in punctuation or after the first dot would clash.
                           std::string name;
                           for (const char* p = info.param.file; *p != '\0' && *p != '.'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(FixtureTable, CoversEveryArchiveInTheManifest) {
  std::set<std::string> listed;
  for (const Case& c : kCases) listed.insert(c.file);
  for (const Json& archive : manifest()["archives"]) {
    EXPECT_TRUE(listed.count(archive["file"].get<std::string>())) << archive["file"];
  }
}

TEST(FixtureTable, MaximumCommentIsKept) {
  int fd = ::open((zip_fixtures_dir() / "python-max-comment.zip").c_str(), O_RDONLY);
  auto archive = ZipArchive::open(std::move(*FileSource::adopt(fd)));
  ASSERT_TRUE(archive) << archive.error();
  // 65535 is the most a 16-bit length field can hold. With the fixed 22 bytes of the end record,
  // the reader has to look back 65557 bytes from the end of the file.
  EXPECT_EQ(archive->comment().size(), 65535u);
}

TEST(FixtureTable, SymbolicLinkEntryHoldsItsTargetText) {
  Outcome outcome = read_all(zip_fixtures_dir() / "infozip-symlinks.zip");
  ASSERT_EQ(outcome.error, "");
  // Guards against passing without a check when no entry has the expected name.
  bool found = false;
  for (const auto& [entry, content] : outcome.entries) {
    if (entry.name == "escape") {
      found = true;
      // The target comes out as plain content and is not followed, even though it points outside
      // the directory.
      EXPECT_EQ(content, "../../outside/target");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolmo::zip
