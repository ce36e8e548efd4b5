// SPDX-License-Identifier: MIT
#include "zip/local_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "zip/byte_source.h"

namespace tolmo::zip {
namespace {

namespace fs = std::filesystem;

// Walks a whole archive's local headers.
std::vector<ZipEntry> walk(const ByteSource& source) {
  std::vector<ZipEntry> entries;
  LocalHeaderWalker walker;
  ZipEntry entry;
  while (walker.next(source, source.size(), entry) == LocalHeaderWalker::Step::Entry) {
    entries.push_back(entry);
  }
  return entries;
}

// In every archive of the committed corpus, the walk meets the entries in
// file order, each as its directory record describes it, up to the first
// one whose sizes follow its data (flag bit 3), and no further.
TEST(LocalHeaderWalker, FindsWhatTheDirectorySaysUpToTheFirstDataDescriptor) {
  int walked_archives = 0;
  for (const auto& item : fs::directory_iterator(fs::path(TOLMO_TEST_DATA) / "zip/seeds")) {
    if (item.path().filename().string().starts_with("refused-")) continue;
    SCOPED_TRACE(item.path().string());
    int fd = ::open(item.path().c_str(), O_RDONLY | O_CLOEXEC);
    auto source = FileSource::adopt(fd);
    ASSERT_TRUE(source);
    std::shared_ptr<const ByteSource> shared = std::move(*source);
    auto archive = ZipArchive::open(shared);
    ASSERT_TRUE(archive) << archive.error();
    std::vector<ZipEntry> in_file_order;
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      in_file_order.push_back(archive->entry(i));
    }
    std::sort(in_file_order.begin(), in_file_order.end(), [](const auto& a, const auto& b) {
      return a.local_header_offset < b.local_header_offset;
    });
    std::size_t expected = 0;
    if (in_file_order.empty() || in_file_order.front().local_header_offset == 0) {
      while (expected < in_file_order.size() && !(in_file_order[expected].flags & 0x0008)) {
        ++expected;
      }
    }
    std::vector<ZipEntry> walked = walk(*shared);
    ASSERT_EQ(walked.size(), expected);
    for (std::size_t i = 0; i < walked.size(); ++i) {
      const ZipEntry& a = walked[i];
      const ZipEntry& b = in_file_order[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.method, b.method);
      EXPECT_EQ(a.crc32, b.crc32);
      EXPECT_EQ(a.compressed_size, b.compressed_size);
      EXPECT_EQ(a.uncompressed_size, b.uncompressed_size);
      EXPECT_EQ(a.local_header_offset, b.local_header_offset);
      EXPECT_EQ(a.data_offset, b.data_offset);
    }
    if (!walked.empty()) ++walked_archives;
  }
  EXPECT_GE(walked_archives, 8);
}

// Bytes that arrive one at a time: the walk asks for more until a header is
// whole, then hands out the same entries as a walk of the whole file.
TEST(LocalHeaderWalker, WaitsForEachHeaderToBeWhole) {
  int fd = ::open((fs::path(TOLMO_TEST_DATA) / "zip/seeds/py-stream-mix.zip").c_str(),
                  O_RDONLY | O_CLOEXEC);
  auto source = FileSource::adopt(fd);
  ASSERT_TRUE(source);
  const std::vector<ZipEntry> whole = walk(**source);
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[3].name, "data/caf\u00e9.txt");

  LocalHeaderWalker walker;
  std::vector<ZipEntry> arrived;
  ZipEntry entry;
  for (std::uint64_t available = 0; available <= (*source)->size(); ++available) {
    LocalHeaderWalker::Step step;
    while ((step = walker.next(**source, available, entry)) == LocalHeaderWalker::Step::Entry) {
      EXPECT_LE(entry.data_offset, available);
      arrived.push_back(entry);
    }
    if (step == LocalHeaderWalker::Step::End) break;
    EXPECT_GT(walker.needed(), available);
  }
  ASSERT_EQ(arrived.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(arrived[i].name, whole[i].name);
    EXPECT_EQ(arrived[i].data_offset, whole[i].data_offset);
  }
}

}  // namespace
}  // namespace tolmo::zip
