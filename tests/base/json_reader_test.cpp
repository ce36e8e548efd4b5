// SPDX-License-Identifier: MIT
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_kind.h"
#include "base/utf8.h"

namespace tolmo {
namespace {

// Feeds texts to read_json and checks the value or the error that comes back. Accepted texts are
// dumped and compared with the dump of Json::parse for the same text, so the library is the
// reference for values and member order, while the depth bound, the duplicate callback and the
// error texts are checked against literals. nested() builds the deep inputs from repeated `open`
// and `close` pieces around `inner`; with an empty `inner` and `close` it gives a text that breaks
// off at its deepest point. The last test covers how long strings are cut for messages.
std::string nested(std::size_t depth, const char* open, const char* inner, const char* close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReaderTest, ReadsWhatTheLibraryReadsKeepingMemberOrder) {
  const char* cases[] = {
      "null",
      " true ",
      "-12",
      "18446744073709551615",
      "1.5e3",
      R"("h\u00e9 \ud83c\udfae")",
      "[]",
      "{}",
      R"({"z": 1, "a": [1, {"y": null, "b": "x"}], "m": {}})",
      R"([[[]], {"k": [true, false]}])",
      // The last value wins and keeps the first one's place.
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k2":"again","k9":9})",
  };
  for (const char* text : cases) {
    auto read = read_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    // Dumps are compared because they show member order as well as values: {"a": 1, "b": 2, "a":
    // 3} has to come out as {"a":3,"b":2}.
    EXPECT_EQ(read->dump(), Json::parse(text).dump()) << text;
  }
}

TEST(JsonReaderTest, RefusesWhatIsNotOneJsonValue) {
  for (const char* text : {"", " ", "nul", "{", "[1,]", R"({"a" 1})", R"({"a":1} x)", "1 2",
                           "\"\xff\"", "'a'", "{\"a\":1,}", "[1] // c", "\"a\nb\""}) {
    EXPECT_FALSE(read_json(text)) << text;
  }
}

TEST(JsonReaderTest, RefusesNestingBeyondTheBoundBeforeBuildingIt) {
  struct Case {
    const char* open;
    const char* close;
    std::size_t levels;  // containers opened by each `open`
  };
  for (auto [open, close, levels] :
       {Case{"[", "]", 1}, Case{R"({"a":)", "}", 1}, Case{R"([{"a":)", "}]", 2}}) {
    // With two containers per `open`, 128 / 2 = 64 repeats land exactly on the bound and one more
    // makes 130 levels; with one per `open` the two depths are 128 and 129. The innermost 0 adds
    // no level.
    std::size_t fits = kMaxJsonDepth / levels;
    auto deepest = read_json(nested(fits, open, "0", close));
    EXPECT_TRUE(deepest) << open << ": " << deepest.error();
    auto deeper = read_json(nested(fits + 1, open, "0", close));
    ASSERT_FALSE(deeper) << open;
    EXPECT_EQ(deeper.error(), "nesting deeper than 128 levels");
    // Far beyond the bound (the page once sent 60,000 levels): refused, no
    // stack overflow, whether the text is complete or not.
    EXPECT_FALSE(read_json(nested(60000, open, "0", close)));
    EXPECT_FALSE(read_json(nested(60000, open, "", "")));
  }
  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read_json("[[1]]", shallow));
  EXPECT_FALSE(read_json("[[[1]]]", shallow));
}

TEST(JsonReaderTest, ManyKeysKeepTheirOrderAndAreFound) {
  constexpr int kKeys = 100000;
  std::string text = "{";
  // Keys run from k99999 down to k0, so a reader that sorted them would put k0 first and fail the
  // begin() check. No comma follows k0 because the repeated k17 brings its own.
  for (int i = kKeys - 1; i >= 0; --i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 0 ? "," : "");
  }
  text += ",\"k17\":\"last\"}";
  auto read = read_json(text);
  ASSERT_TRUE(read) << read.error();
  // 100,001 members were written, but the second k17 takes over the first one's entry.
  ASSERT_EQ(read->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(read->begin().key(), "k" + std::to_string(kKeys - 1));
  EXPECT_EQ((*read)["k0"], 0);
  EXPECT_EQ((*read)["k17"], "last");
}

TEST(JsonReaderTest, AsksAboutEachDuplicateWithItsPlace) {
  std::vector<std::string> seen;
  JsonReadOptions options;
  // The path leads to the object that holds the duplicate and leaves out the key itself, so it is
  // empty for the outermost object. Returning true makes the whole read fail.
  options.refuse_duplicate = [&](const JsonPath& object, std::string_view key) {
    std::string where;
    for (const auto& step : object) {
      where += std::holds_alternative<std::size_t>(step)
                   ? "[" + std::to_string(std::get<std::size_t>(step)) + "]"
                   : "." + std::string(std::get<std::string_view>(step));
    }
    seen.push_back(where + " " + std::string(key));
    return key == "refused";
  };
  auto read = read_json(R"({"a": 1, "a": 2, "list": [0, {"x": {"b": 1, "b": 2}}]})", options);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["a"], 2);
  EXPECT_EQ(seen, (std::vector<std::string>{" a", ".list[1].x b"}));

  auto refused = read_json(R"([{"refused": 1, "refused": 2}])", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate key `refused`");
}

TEST(ShortenForTextTest, CutsLongNamesOnCharacterBoundaries) {
  EXPECT_EQ(shorten_for_text("short"), "short");
  // A string of exactly the limit stays whole; the three dots are added only after a cut and come
  // on top of the limit.
  EXPECT_EQ(shorten_for_text(std::string(kMaxQuotedBytes, 'a')), std::string(kMaxQuotedBytes, 'a'));
  EXPECT_EQ(shorten_for_text(std::string(1 << 20, 'a')), std::string(kMaxQuotedBytes, 'a') + "...");
  // "é" is two bytes: a cut inside it drops the whole character.
  EXPECT_EQ(shorten_for_text("ab\xC3\xA9z", 3), "ab...");
  EXPECT_EQ(describe_json_value(Json(std::string(1 << 20, 'x'))),
            "string \"" + std::string(kMaxQuotedBytes, 'x') + "...\"");
}

}  // namespace
}  // namespace tolmo
