// SPDX-License-Identifier: MIT
#include "commands/updater/record/install_record.h"

#include <gtest/gtest.h>

#include "../../support/updater/updater_test_support.h"
#include "commands/updater/verify_install.h"

namespace tolmo::updater {
namespace {

InstallRecord sample() {
  InstallRecord record;
  record.complete = true;
  record.archives = {{"1.0", ArchiveKind::Base}, {"1.1", ArchiveKind::Patch}};
  record.files = {{"Tolmo.app/Contents/MacOS/Tolmo", 19, 0xFFFFFFFF, 1, 0, 0, 60, 21, 8, 0},
                  {"data/a.bin", 1ull << 40, 7, 0, 70000, 1ull << 33, (1ull << 33) + 60, 1ull << 39,
                   93, 0x0808}};
  return record;
}

TEST(InstallRecordTest, WrittenRecordReadsBackAsItWas) {
  test::TempDir dir;
  ASSERT_TRUE(write_install_record(dir.path(), sample()));
  auto read = read_install_record(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->complete, true);
  EXPECT_EQ((*read)->archives, sample().archives);
  EXPECT_EQ((*read)->files, sample().files);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".tolmo-record.tmp"));

  test::TempDir empty;
  auto none = read_install_record(empty.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A record damaged on disk reads as damaged, and verification then treats
// the game as one without a record.
TEST(InstallRecordTest, DamagedRecordsAreRefused) {
  const std::string good =
      R"({"format":1,"complete":true,"archives":[{"version":"1.0","kind":"base"}],"files":[)";
  for (const std::string& text : {
           std::string(""),
           std::string("{\"format\":2") + good.substr(11) + "]}",  // a later format
           good,                                                   // cut short
           good + R"(["a",1,2,1,0,0,30,1,8,0]]})",                 // no such archive
           good + R"(["a",1,4294967296,0,0,0,30,1,8,0]]})",        // CRC-32 beyond 32 bits
           good + R"(["a",-1,2,0,0,0,30,1,8,0]]})",                // negative size
           good + R"(["../x",1,2,0,0,0,30,1,8,0]]})",              // leads out of the folder
           good + R"(["a//b",1,2,0,0,0,30,1,8,0]]})",              // not in normal form
           good + R"(["a",1,2,0,0,40,30,1,8,0]]})",                // data before its header
           good + R"(["b",1,2,0,0,0,30,1,8,0],["a",1,2,0,0,0,30,1,8,0]]})",  // unsorted
           good + R"(["a",1,2,0,0,0,30,1,8]]})",                             // a field short
           good + R"(["a",1,2,0,0,0,131101,1,8,0]]})",                 // a header longer than any
           good + R"(["a",1,2,0,0,0,30,18446744073709551600,8,0]]})",  // data ending past 2^64
           // Archive versions name files and URLs, as a catalogue's do.
           std::string(R"({"format":1,"complete":true,"archives":[{"version":)"
                       R"("../../../outside/victim","kind":"base"}],"files":[]})"),
           std::string(R"({"format":1,"complete":true,"archives":[{"version":"1/0",)"
                       R"("kind":"base"}],"files":[]})"),
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_install_record(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), kUnreadableRecordText);
  }
  EXPECT_TRUE(parse_install_record(good + R"(["a",1,2,0,0,0,30,1,8,0]]})"));

  test::TempDir dir;
  test::write_file(dir.path() / kInstallRecordName, good);
  test::RecordingSink events;
  auto verified = verify_install_command(events, dir.path().string());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["recorded"], false);
}

TEST(InstallRecordTest, EntryNamesBecomeRecordedPaths) {
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"a/b.txt", "a/b.txt"},
           {"./a//b.txt", "a/b.txt"},
           {"a/", ""},
           {"../a", ""},
           {"/etc/passwd", ""},
           {".", ""},
       }) {
    EXPECT_EQ(recorded_path_of_entry(name), path) << name;
  }
}

}  // namespace
}  // namespace tolmo::updater
