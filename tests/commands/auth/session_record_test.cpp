// SPDX-License-Identifier: MIT
#include "commands/auth/session_record.h"

#include <gtest/gtest.h>

namespace tolmo::auth {
namespace {

// Checks the stored session record as text: how it is written, which layouts can be read back, and
// the exact message and position for malformed input. The two reading tests are tables whose rows
// go through read_session_record and then describe, which turns a result or an error into one
// string. A successful read is written out again with to_json, so a row compares the normal form
// and not the input's layout.
std::string describe(const Result<SessionResult>& read) {
  if (!read) return "error: " + read.error();
  return "ok: " + to_json(*read).dump();
}

TEST(SessionRecord, WritesCompactJsonTokenFirst) {
  EXPECT_EQ(write_session_record({"t \"1\"", "Zoë"}), R"({"token":"t \"1\"","username":"Zoë"})");
  EXPECT_EQ(write_session_record({"", ""}), R"({"token":"","username":""})");
}

TEST(SessionRecord, ReadsTheRecordInAnyLayout) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"token":"a","username":"b"})", R"(ok: {"token":"a","username":"b"})"},
      {R"({"username":"b","token":"a"})", R"(ok: {"token":"a","username":"b"})"},
      {" \n\t{ \"token\" :\"a\" ,\r\n \"username\":\"b\" }\n ",
       R"(ok: {"token":"a","username":"b"})"},
      {R"({"token":"a","extra":[1,{"x":null,"y":-2.5e3}],"username":"b","n":true})",
       R"(ok: {"token":"a","username":"b"})"},
      {R"({"token":"é\u00e9\ud83d\ude00\"\\\/\n","username":""})",
       "ok: {\"token\":\"éé😀\\\"\\\\/\\n\",\"username\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_session_record(c.text)), c.want) << c.text;
}

TEST(SessionRecord, NamesEachFaultAndWhereItIs) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Columns count from 1 and point at the character where reading stopped. In the first row the
  // closing brace is character 13, and only there is it certain that username is missing. Empty
  // input gives column 0 because nothing was read. A full record is 28 characters long, so `{}`
  // right after it fails at 29 and ` x` at 30, past the skipped space. In the last row `{"x":`
  // takes five columns, so column 133 is the 128th bracket; the depth error has to win over the
  // missing username.
  const std::vector<Case> cases = {
      {R"({"token":"a"})", "error: missing field `username` at line 1 column 13"},
      {R"({"username":"b"})", "error: missing field `token` at line 1 column 16"},
      {"{\n\"token\":\"a\",\n\"token\":\"b\",\"username\":\"c\"}",
       "error: duplicate field `token` at line 3 column 8"},
      {R"({"token":5,"username":"b"})",
       "error: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":"a","username":null})",
       "error: invalid type: null, expected a string at line 1 column 28"},
      {R"({"token":["a"],"username":"b"})",
       "error: invalid type: sequence, expected a string at line 1 column 14"},
      {R"(["a","b"])",
       "error: invalid type: sequence, expected struct SessionResult at line 1 column 9"},
      {R"("a")",
       "error: invalid type: string \"a\", expected struct SessionResult at line 1 column 3"},
      {R"({"token":"a","username":"b"} x)", "error: trailing characters at line 1 column 30"},
      {R"({"token":"a","username":"b"}{})", "error: trailing characters at line 1 column 29"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"({"token":"a",)", "error: EOF while parsing an object at line 1 column 13"},
      {R"({"token":"a)", "error: EOF while parsing a string at line 1 column 11"},
      {R"({"token":"a" "username":"b"})", "error: expected `,` or `}` at line 1 column 14"},
      {R"({"token":"a","username":"b",})", "error: trailing comma at line 1 column 29"},
      {R"({token:"a"})", "error: key must be a string at line 1 column 2"},
      {R"({"token" "a"})", "error: expected `:` at line 1 column 10"},
      {R"({"token":"a\q","username":"b"})", "error: invalid escape at line 1 column 13"},
      {"{\"token\":\"a\x01\",\"username\":\"b\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "12"},
      {R"({"token":"\udc00","username":"b"})",
       "error: lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"token":"a","x":01,"username":"b"})", "error: expected `,` or `}` at line 1 column 19"},
      {R"({"token":"a","x":tru,"username":"b"})", "error: expected ident at line 1 column 21"},
      {R"({"token":"a","x":[1,2,],"username":"b"})", "error: trailing comma at line 1 column 23"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"token\":\"a\"}",
       "error: recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_session_record(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace tolmo::auth
