// SPDX-License-Identifier: MIT
#include "zip/whole_entry_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/zip/fixtures.h"
#include "zip/zip_archive.h"

namespace tolmo::zip {
namespace {

namespace fs = std::filesystem;
using testing::deflated_entry;
using testing::ScratchDir;
using testing::TestZipWriter;

// Builds one archive of good and damaged entries, then decodes each entry twice, through the
// streaming EntryReader and through WholeEntryDecoder, and requires the same bytes or the same
// error text. The streaming result is the reference, so no expected error text is spelled out
// here. One decoder serves all the entries in turn, so state left by a failed entry would show up
// in a later one.
Result<ZipArchive> open_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  TRY_ASSIGN(auto source, FileSource::adopt(fd));
  return ZipArchive::open(std::move(source));
}

Result<std::string> streamed(const ZipArchive& archive, std::size_t index) {
  TRY_ASSIGN(EntryReader reader, archive.open_entry(index));
  std::string out;
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    TRY_ASSIGN(std::size_t n, reader.read(buffer));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

std::string text(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "patch level texture sound " + std::to_string(out.size()) + "\n";
  out.resize(size);
  return out;
}

// Whole decoding must be indistinguishable from the streaming reader: the
// same bytes for a good entry, the same text for every kind of bad one.
TEST(WholeEntryDecoder, GivesWhatTheStreamingReaderGives) {
  ScratchDir dir;
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());

  std::vector<std::pair<std::string, TestZipWriter::Entry>> cases;
  cases.emplace_back("text", deflated_entry("text", text(200000)));
  cases.emplace_back("noise", deflated_entry("noise", noise));
  // Level 0 stores without compressing, and 70000 bytes exceed the 65535 that one stored block can
  // hold, so the stream needs several blocks.
  cases.emplace_back("stored blocks", deflated_entry("stored", text(70000), 0));
  cases.emplace_back("empty", deflated_entry("empty", ""));
  {
    // The changed checksum reaches the archive because deflated_entry sets crc_override; otherwise
    // the writer would compute its own.
    auto entry = deflated_entry("crc", text(5000));
    entry.crc ^= 1;
    cases.emplace_back("wrong checksum", entry);
  }
  {
    auto entry = deflated_entry("short", text(5000));
    entry.uncompressed_size = 4000;
    cases.emplace_back("longer than declared", entry);
  }
  {
    auto entry = deflated_entry("long", text(5000));
    entry.uncompressed_size = 6000;
    cases.emplace_back("shorter than declared", entry);
  }
  {
    // The writer takes the compressed size from data after the cut, so the headers agree with the
    // halved stream and only the Deflate data ends early.
    auto entry = deflated_entry("cut", text(50000));
    entry.data.resize(entry.data.size() / 2);
    cases.emplace_back("truncated stream", entry);
  }
  {
    auto entry = deflated_entry("bad", text(50000));
    entry.data[0] = static_cast<char>(0xff);  // reserved block type
    cases.emplace_back("corrupt stream", entry);
  }
  {
    TestZipWriter::Entry entry;
    entry.name = "stored";
    entry.data = text(1000);
    cases.emplace_back("stored entry", entry);
  }

  const fs::path path = dir.path() / "cases.zip";
  {
    TestZipWriter writer(path);
    // Adding in the order of cases makes archive index i match cases[i] below.
    for (const auto& [label, entry] : cases) writer.add(entry);
    writer.finish();
  }
  auto archive = open_path(path);
  ASSERT_TRUE(archive) << archive.error();
  WholeEntryDecoder decoder;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    Result<std::string> expected = streamed(*archive, i);
    auto whole = decoder.decode(*archive, i);
    // The message is evaluated only on a mismatch, when exactly one side has failed, so it picks
    // the side that holds an error.
    ASSERT_EQ(bool(whole), bool(expected)) << (whole ? expected.error() : whole.error());
    if (expected) {
      EXPECT_EQ(std::string(whole->begin(), whole->end()), *expected);
    } else {
      EXPECT_EQ(whole.error(), expected.error());
    }
  }
  // Kept buffers do not change what the next entry decodes to.
  decoder.release(0);
  auto again = decoder.decode(*archive, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->begin(), again->end()), text(200000));
}

}  // namespace
}  // namespace tolmo::zip
