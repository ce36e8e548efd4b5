// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/catalogue_timestamps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "../../support/updater/updater_test_support.h"
#include "base/json_reader.h"

namespace tolmo::updater {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

constexpr const char* kKey = "5E4A0C2B9D1F3A77";
constexpr const char* kUrl = "https://content.example/version-history.json";

TEST(SignedTimestamp, OnlyWholeDecimalSecondsCount) {
  struct Case {
    const char* comment;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"timestamp:1767225600\tfile:version-history.json", 1767225600},
      {"demo catalogue\tlatest:2.0.1\ttimestamp:0", 0},
      {"timestamp:18446744073709551615", 18446744073709551615u},
      {"timestamp:18446744073709551616", std::nullopt},  // beyond 64 bits
      {"timestamp:", std::nullopt},
      {"timestamp: 1767225600", std::nullopt},
      {"timestamp:+1767225600", std::nullopt},
      {"timestamp:-1", std::nullopt},
      {"timestamp:1767225600x", std::nullopt},
      {"timestamps:1767225600", std::nullopt},
      {"catalogue 1767225600", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signed_timestamp(c.comment), c.seconds) << c.comment;
}

// Whatever the file holds, the player is not locked out: what cannot be
// read counts as no record, and the next acceptance writes a good file
// where it can.
TEST(CatalogueTimestamps, ADamagedRecordFileLocksNobodyOut) {
  struct Case {
    const char* name;
    std::string content;  // of the record file
    bool repaired;        // a readable file with the new record afterwards
  };
  const Case cases[] = {
      {"garbage", "\x01\xff not json", true},
      {"torn", R"({"catalogues": [{"key": "5E4A0C2B9D1F3A77", "url": ")", true},
      {"wrong shape", R"({"catalogues": {"key": "x"}})", true},
      {"records of the wrong types",
       std::string(R"({"catalogues": [7, {"key": ")") + kKey + R"(", "url": ")" + kUrl +
           R"(", "timestamp": "9999999999"}, {"key": ")" + kKey + R"(", "url": ")" + kUrl +
           R"(", "timestamp": -1}]})",
       true},
      {"a folder in its place", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const fs::path file = data.path() / kCatalogueTimestampsFile;
    if (c.repaired) {
      write_file(file, c.content);
    } else {
      fs::create_directories(file / "inside");
    }
    auto accepted = accept_catalogue_timestamp(data.path(), kKey, kUrl, 1000);
    ASSERT_TRUE(accepted) << accepted.error();
    if (!c.repaired) continue;
    auto document = read_json(read_file(file));
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(*document, Json::parse(std::string(R"({"catalogues": [{"key": ")") + kKey +
                                     R"(", "url": ")" + kUrl + R"(", "timestamp": 1000}]})"));
    // And it holds from then on.
    EXPECT_FALSE(accept_catalogue_timestamp(data.path(), kKey, kUrl, 999));
  }
}

TEST(CatalogueTimestamps, TheFolderIsMadeAndTheRecordsStayBounded) {
  TempDir root;
  const fs::path data = root.path() / "share" / "com.tolmo.launcher";
  auto url = [](std::size_t i) { return "https://host" + std::to_string(i) + "/v.json"; };
  const std::size_t total = kMaxCatalogueRecords + 8;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(accept_catalogue_timestamp(data, kKey, url(i), 1000));
  }
  // The first one again, newer: it becomes the most recent record.
  ASSERT_TRUE(accept_catalogue_timestamp(data, kKey, url(0), 2000));

  auto document = read_json(read_file(data / kCatalogueTimestampsFile));
  ASSERT_TRUE(document) << document.error();
  const Json& records = (*document)["catalogues"];
  ASSERT_EQ(records.size(), kMaxCatalogueRecords);
  EXPECT_EQ(records.back()["url"], url(0));
  EXPECT_EQ(records.back()["timestamp"], 2000);
  // The least recently accepted went; the rest still refuse an older one.
  EXPECT_TRUE(accept_catalogue_timestamp(data, kKey, url(1), 1));
  EXPECT_FALSE(accept_catalogue_timestamp(data, kKey, url(total - 1), 999));
  EXPECT_FALSE(accept_catalogue_timestamp(data, kKey, url(0), 1999));
}

// A signing time more than a day ahead of the clock is refused before the
// records are read, and leaves them as they were: accepted, it would make
// every honest catalogue after it look older.
TEST(CatalogueTimestamps, ATimeFarAheadOfTheClockIsRefused) {
  TempDir data;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(accept_catalogue_timestamp(data.path(), kKey, kUrl, now));
  const std::string before = read_file(data.path() / kCatalogueTimestampsFile);
  const std::uint64_t year_10000 = 253402300800;
  for (std::uint64_t ahead : {now + kMaxSignedAheadSeconds + 120, year_10000, UINT64_MAX}) {
    SCOPED_TRACE(ahead);
    for (const fs::path& folder : {data.path(), fs::path()}) {
      auto refused = accept_catalogue_timestamp(folder, kKey, kUrl, ahead);
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error(),
                  ::testing::MatchesRegex("The version catalogue at " + std::string(kUrl) +
                                          " is signed .*, more than a day ahead of this "
                                          "computer's clock \\(2[0-9-]+T[0-9:]+Z\\); check the "
                                          "date and time of this computer"));
    }
  }
  EXPECT_EQ(read_file(data.path() / kCatalogueTimestampsFile), before);
  EXPECT_THAT(accept_catalogue_timestamp(data.path(), kKey, kUrl, UINT64_MAX).error(),
              ::testing::HasSubstr("is signed timestamp 18446744073709551615, more than a day"));
  // Within the day a clock may differ by, the next honest one still passes.
  EXPECT_TRUE(
      accept_catalogue_timestamp(data.path(), kKey, kUrl, now + kMaxSignedAheadSeconds - 120));
}

}  // namespace
}  // namespace tolmo::updater
