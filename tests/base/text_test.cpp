// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "base/json_kind.h"
#include "base/system_error.h"
#include "base/utf8.h"

namespace tolmo {
namespace {

// Compares small text helpers with literal results: system error numbers turned into text, JSON
// values described by kind, and UTF-8 checking, repair and trimming.
TEST(SystemErrorTextTest, EndsWithTheErrorNumber) {
  EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(13), "Permission denied (os error 13)");
}

TEST(JsonKindTest, NamesTheKindFound) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"1e3", "floating point `1000.0`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (auto [json, text] : cases) EXPECT_EQ(describe_json_value(Json::parse(json)), text) << json;
  EXPECT_EQ(invalid_type_text(Json(nullptr), "a string"), "invalid type: null, expected a string");
}

TEST(Utf8Test, ValidatesReplacesAndTrims) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x8E\xAE"));
  // In order: an overlong form of U+0000, a surrogate, a code point above U+10FFFF, a three-byte
  // character cut short, and a byte that UTF-8 never uses.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // The literal is split because a hex escape would take the following b as another digit. The two
  // bytes of the cut-off character become one U+FFFD together.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8 x y\t\xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace tolmo
