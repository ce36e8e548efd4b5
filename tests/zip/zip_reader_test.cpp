// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "tests/zip/fixtures.h"
#include "zip/cp437.h"
#include "zip/whole_entry_decoder.h"
#include "zip/zip_archive.h"

namespace tolmo::zip {
namespace {

namespace fs = std::filesystem;
using testing::deflated_entry;
using testing::ScratchDir;
using testing::TestZipWriter;

// Exercises the reader on archives that TestZipWriter writes record by record and on a committed
// corpus, from opening through to entry contents and exact error texts. open_path and read_entry
// pass the first failure up as a Result, so a test can compare either the bytes or the message.
// The writer must be finished before an archive is opened, because finish writes the central
// directory and closes the file. The later tests hold WholeEntryDecoder to the results of the
// streaming reader and feed it sizes that no memory could hold.
Result<ZipArchive> open_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  TRY_ASSIGN(auto source, FileSource::adopt(fd));
  return ZipArchive::open(std::move(source));
}

Result<std::string> read_entry(const ZipArchive& archive, std::size_t index) {
  TRY_ASSIGN(EntryReader reader, archive.open_entry(index));
  std::string out;
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    TRY_ASSIGN(std::size_t n, reader.read(buffer));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

TEST(ZipReader, ReadsFromMemory) {
  ScratchDir dir;
  TestZipWriter writer(dir.path() / "a.zip");
  writer.add("one.txt", "one");
  // The writer gives this entry the same regular-file mode as the first, so the mode cannot be
  // what marks it as a directory; the name ends in a slash.
  writer.add("two/", "");
  writer.finish("a comment");
  std::string bytes = testing::read_file_bytes(dir.path() / "a.zip");
  // The span only refers to bytes, which is declared before archive and so is destroyed after it.
  auto archive = ZipArchive::open(std::make_shared<MemorySource>(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entry_count(), 2u);
  EXPECT_EQ(archive->entry(0).name, "one.txt");
  EXPECT_FALSE(archive->entry(0).is_directory());
  EXPECT_TRUE(archive->entry(1).is_directory());
  EXPECT_EQ(archive->comment(), "a comment");
  EXPECT_EQ(*read_entry(*archive, 0), "one");
}

TEST(ZipReader, OutputBeyondTheDeclaredSizeIsAChecksumFailure) {
  ScratchDir dir;
  TestZipWriter writer(dir.path() / "a.zip");
  TestZipWriter::Entry entry;
  entry.name = "short";
  entry.data = "more than declared";
  // The data is 18 bytes long and the writer computes the checksum over all 18, so the only thing
  // wrong with this entry is its declared size.
  entry.uncompressed_size = 4;  // stored, but the directory claims 4 bytes
  writer.add(entry);
  TestZipWriter::Entry wrong;
  wrong.name = "crc";
  wrong.data = "data";
  // Without the override the writer would ignore crc and compute the right value.
  wrong.crc_override = true;
  wrong.crc = 1;
  writer.add(wrong);
  writer.finish();
  auto archive = open_path(dir.path() / "a.zip");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(read_entry(*archive, 0).error(), "Invalid checksum");
  EXPECT_EQ(read_entry(*archive, 1).error(), "Invalid checksum");
}

TEST(ZipReader, UnsupportedMethodAndEncryptionTexts) {
  ScratchDir dir;
  TestZipWriter writer(dir.path() / "a.zip");
  TestZipWriter::Entry ppmd;
  ppmd.name = "ppmd";
  ppmd.method = 98;
  writer.add(ppmd);
  TestZipWriter::Entry secret;
  secret.name = "secret";
  // Bit 0 of the flags marks an entry as encrypted.
  secret.flags = 1;
  secret.method = 99;  // AES: the password text wins over the method
  writer.add(secret);
  writer.finish();
  auto archive = open_path(dir.path() / "a.zip");
  ASSERT_TRUE(archive) << archive.error();
  // Opening the archive succeeds with such entries in it; the refusal comes from open_entry,
  // before any data is read.
  EXPECT_EQ(archive->open_entry(0).error(),
            "unsupported Zip archive: Compression method not supported");
  EXPECT_EQ(archive->open_entry(1).error(),
            "unsupported Zip archive: Password required to decrypt file");
  EXPECT_TRUE(archive->entry(1).encrypted());
}

TEST(ZipReader, EmptyFileAndMissingDirectory) {
  ScratchDir dir;
  // The temporary stream creates a file of zero bytes and closes it at the end of this statement.
  std::ofstream(dir.path() / "empty.zip");
  EXPECT_EQ(open_path(dir.path() / "empty.zip").error(),
            "invalid Zip archive: Could not find central directory end");
}

TEST(ZipReader, Cp437Names) {
  EXPECT_EQ(cp437_to_utf8("plain/name.txt"), "plain/name.txt");
  // Bytes below 0x80 pass through as ASCII, while each of these three becomes a two-byte UTF-8
  // sequence; 0xFF is the no-break space.
  EXPECT_EQ(cp437_to_utf8("\x80\xE1\xFF"), "Çß\u00A0");
}

// More than 65,535 entries (ZIP64 end records) and one entry of more than
// 4 GiB, written sparsely, so that the entries after it need ZIP64 offsets
// in their extra fields (and only those).
TEST(ZipReader, LargeZip64Archive) {
  ScratchDir dir;
  const fs::path path = dir.path() / "large.zip";
  constexpr std::size_t kSmallEntries = 70000;
  constexpr std::uint64_t kBigZeros = (std::uint64_t{4} << 30) + 12345;
  const std::string big_tail = "the end of a very large entry";
  {
    TestZipWriter writer(path);
    for (std::size_t i = 0; i < kSmallEntries; ++i) {
      // The big entry goes in just before small/35000, so it takes index 35000 and each later
      // small entry sits one place after its number: small/35000 at 35001, small/69999 at 70000.
      if (i == kSmallEntries / 2) {
        TestZipWriter::Entry big;
        big.name = "big/zeros.bin";
        big.sparse_zeros = kBigZeros;
        big.data = big_tail;
        writer.add(big);
      }
      writer.add("small/" + std::to_string(i), std::to_string(i) + "\n");
    }
    writer.finish();
  }
  auto started = std::chrono::steady_clock::now();
  auto archive = open_path(path);
  ASSERT_TRUE(archive) << archive.error();
  // The limit covers opening alone, which has to get through 70001 directory records.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(archive->entry_count(), kSmallEntries + 1);
  EXPECT_EQ(archive->entry(0).name, "small/0");
  const ZipEntry& big = archive->entry(kSmallEntries / 2);
  EXPECT_EQ(big.name, "big/zeros.bin");
  EXPECT_EQ(big.uncompressed_size, kBigZeros + big_tail.size());
  EXPECT_EQ(big.compressed_size, kBigZeros + big_tail.size());
  const ZipEntry& last = archive->entry(kSmallEntries);
  EXPECT_EQ(last.name, "small/69999");
  EXPECT_GT(last.local_header_offset, std::uint64_t{0xFFFFFFFF});
  EXPECT_EQ(*read_entry(*archive, kSmallEntries), "69999\n");
  EXPECT_EQ(*read_entry(*archive, kSmallEntries / 2 + 1), "35000\n");

  // The big entry streams through with its CRC checked.
  auto reader = archive->open_entry(kSmallEntries / 2);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t total = 0;
  std::string tail;
  for (;;) {
    auto n = reader->read(buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    total += *n;
    if (total > kBigZeros) {
      // Keeps only the part of this read that lies past the zeros. If the last read brings 12374
      // bytes, 12345 zeros and the 29 of the tail, total - kBigZeros is 29 and the last 29 bytes
      // are kept. If the tail is split over two reads, the difference exceeds *n on the second,
      // and the minimum then takes that read whole.
      std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(*n, total - kBigZeros));
      tail.append(reinterpret_cast<const char*>(buffer.data()) + *n - keep, keep);
    }
  }
  EXPECT_EQ(total, kBigZeros + big_tail.size());
  EXPECT_EQ(tail, big_tail);
}

// The committed corpus decodes whole, but for the seeds named "refused-",
// which are refused as they are opened; inputs a fuzz target once tripped on
// are handled without crashing.
TEST(ZipReader, CommittedCorpus) {
  int seeds = 0;
  for (const auto& item : fs::directory_iterator(fs::path(TOLMO_TEST_DATA) / "zip/seeds")) {
    SCOPED_TRACE(item.path().string());
    auto archive = open_path(item.path());
    if (item.path().filename().string().starts_with("refused-")) {
      // An assertion leaves the whole test, so the first seed with the wrong outcome at opening
      // ends the run; a failing entry further down is only recorded.
      ASSERT_FALSE(archive);
      EXPECT_TRUE(archive.error().starts_with("invalid Zip archive: ")) << archive.error();
      continue;
    }
    ASSERT_TRUE(archive) << archive.error();
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      auto content = read_entry(*archive, i);
      EXPECT_TRUE(content) << archive->entry(i).name << ": " << content.error();
    }
    // Refused seeds skip this through the continue above, so only archives that opened are
    // counted.
    ++seeds;
  }
  // Keeps the test from passing on an empty or nearly empty seed directory.
  EXPECT_GE(seeds, 10);
  for (const auto& item : fs::directory_iterator(fs::path(TOLMO_TEST_DATA) / "zip/regressions")) {
    auto archive = open_path(item.path());
    // Either outcome is accepted for these inputs, and the results of reading them are discarded.
    if (!archive) continue;
    for (std::size_t i = 0; i < archive->entry_count(); ++i) (void)read_entry(*archive, i);
  }
}

// Each line carries its own offset, so lines differ yet still compress well. The result depends on
// size alone, which lets the test rebuild the expected text at its end.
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
  // Random bytes leave Deflate almost nothing to compress, in contrast to the text entry.
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());

  std::vector<std::pair<std::string, TestZipWriter::Entry>> cases;
  cases.emplace_back("text", deflated_entry("text", text(200000)));
  cases.emplace_back("noise", deflated_entry("noise", noise));
  cases.emplace_back("stored blocks", deflated_entry("stored", text(70000), 0));
  cases.emplace_back("empty", deflated_entry("empty", ""));
  {
    auto entry = deflated_entry("crc", text(5000));
    entry.crc ^= 1;
    cases.emplace_back("wrong checksum", entry);
  }
  {
    auto entry = deflated_entry("short", text(5000));
    // The stream still decodes to 5000 bytes; only the size in the headers changes.
    entry.uncompressed_size = 4000;
    cases.emplace_back("longer than declared", entry);
  }
  {
    auto entry = deflated_entry("long", text(5000));
    entry.uncompressed_size = 6000;
    cases.emplace_back("shorter than declared", entry);
  }
  {
    auto entry = deflated_entry("cut", text(50000));
    entry.data.resize(entry.data.size() / 2);
    cases.emplace_back("truncated stream", entry);
  }
  {
    auto entry = deflated_entry("bad", text(50000));
    // All bits set: the lowest is the final-block flag and the next two give type 3.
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
    for (const auto& [label, entry] : cases) writer.add(entry);
    writer.finish();
  }
  auto archive = open_path(path);
  ASSERT_TRUE(archive) << archive.error();
  WholeEntryDecoder decoder;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    Result<std::string> expected = read_entry(*archive, i);
    auto whole = decoder.decode(*archive, i);
    // Success or failure has to agree before the contents or texts can be compared.
    ASSERT_EQ(bool(whole), bool(expected)) << (whole ? expected.error() : whole.error());
    if (expected) {
      EXPECT_EQ(std::string(whole->begin(), whole->end()), *expected);
    } else {
      EXPECT_EQ(whole.error(), expected.error());
    }
  }
  // Kept buffers do not change what the next entry decodes to.
  decoder.release(0);
  // Entry 0 is decoded again after failed and stored entries have passed through the same decoder.
  auto again = decoder.decode(*archive, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->begin(), again->end()), text(200000));
}

// Declared sizes up to 2^64 - 1: the memory estimate saturates instead of
// wrapping to a small figure, and decoding such an entry whole fails with a
// text, never an exception.
TEST(WholeEntryDecoder, ImpossibleDeclaredSizesFailWithATextNotAnException) {
  ZipEntry entry;
  entry.method = static_cast<std::uint16_t>(Method::Deflate);
  entry.compressed_size = 200;
  entry.uncompressed_size = UINT64_MAX - 100;
  // A plain 64-bit sum would wrap: UINT64_MAX - 100 + 200 gives 99, which would look like a tiny
  // entry.
  EXPECT_EQ(WholeEntryDecoder::memory_needed(entry), UINT64_MAX);
  entry.compressed_size = UINT64_MAX;
  entry.uncompressed_size = UINT64_MAX;
  EXPECT_EQ(WholeEntryDecoder::memory_needed(entry), UINT64_MAX);
  entry.compressed_size = 200;
  entry.uncompressed_size = 300;
  // In the normal range the estimate is the compressed plus the uncompressed size, 200 + 300.
  EXPECT_EQ(WholeEntryDecoder::memory_needed(entry), 500u);

  ScratchDir dir;
  const fs::path path = dir.path() / "huge.zip";
  {
    TestZipWriter writer(path);
    TestZipWriter::Entry huge = deflated_entry("huge", text(5000));
    // The stream itself is intact and holds 5000 bytes, so the failure comes from the declared
    // size. It does not fit in 32 bits, so the writer puts it in the ZIP64 extra field.
    huge.uncompressed_size = UINT64_MAX - 100;
    writer.add(huge);
    TestZipWriter::Entry stored;
    stored.name = "stored";
    stored.data = "abc";
    // Covers the same limit for an entry that is stored rather than deflated.
    stored.uncompressed_size = UINT64_MAX - 1;
    writer.add(stored);
    writer.finish();
  }
  auto archive = open_path(path);
  ASSERT_TRUE(archive) << archive.error();
  WholeEntryDecoder decoder;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto whole = decoder.decode(*archive, i);
    ASSERT_FALSE(whole);
    // This is the system's text for ENOMEM, which is 12 on Linux, so an impossible size reads like
    // an ordinary lack of memory.
    EXPECT_EQ(whole.error(), "Cannot allocate memory (os error 12)");
  }
}

}  // namespace
}  // namespace tolmo::zip
