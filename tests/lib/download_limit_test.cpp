// SPDX-License-Identifier: MIT
// set_download_limit through the launcher's command table (tolmo-invoke): the
// numbers it takes and the texts of those it refuses.
#include <gtest/gtest.h>

#include <sstream>

#include "child_process.h"
#include "fixture.h"

namespace tolmo::testing {
namespace {

// Feeds one launcher session a series of set_download_limit calls and compares each answer line
// with the exact JSON expected. Zero and rates from 1000 up are taken, fractions included; smaller
// or negative numbers, other types and a missing key are refused with their own texts. The calls
// are all written first and the answers read after exit, matched by position alone.
TEST(DownloadLimit, TakesZeroOrAWholeRateAndRefusesTheRest) {
  struct Case {
    const char* args;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"bytesPerSecond":0})", R"({"ok":null})"},
      {R"({"bytesPerSecond":4000000})", R"({"ok":null})"},
      {R"({"bytesPerSecond":1000})", R"({"ok":null})"},
      {R"({"bytesPerSecond":1500000.75})", R"({"ok":null})"},
      {R"({"bytesPerSecond":1e30})", R"({"ok":null})"},
      {R"({"bytesPerSecond":-1})",
       R"({"error":"The download limit must be 0 (no limit) or at least 1000 bytes per second, not -1"})"},
      {R"({"bytesPerSecond":999.5})",
       R"({"error":"The download limit must be 0 (no limit) or at least 1000 bytes per second, not 999.5"})"},
      {R"({"bytesPerSecond":"4000000"})",
       R"({"error":"invalid args `bytesPerSecond` for command `set_download_limit`: invalid type: string \"4000000\", expected a number"})"},
      {R"({"bytesPerSecond":null})",
       R"({"error":"invalid args `bytesPerSecond` for command `set_download_limit`: invalid type: null, expected a number"})"},
      {R"({})",
       R"({"error":"invalid args `bytesPerSecond` for command `set_download_limit`: command set_download_limit missing required key bytesPerSecond"})"},
  };
  TempDir dir;
  auto process = ChildProcess::start(
      {{std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke", "--keychain", "memory", "--session"},
       {{"TMPDIR", dir.path().string()}}});
  ASSERT_TRUE(process) << process.error();
  for (const auto& c : cases) {
    // The args text is pasted in unquoted, so it must be a complete JSON object, such as
    // {"bytesPerSecond":0}.
    ASSERT_TRUE((*process)->send_line(std::string(R"({"cmd":"set_download_limit","args":)") +
                                      c.args + "}"));
  }
  (*process)->close_input();
  // The closed input ends the session; only after the exit is the remaining output complete.
  ASSERT_TRUE((*process)->wait_for_exit());
  std::istringstream lines((*process)->remaining_output());
  for (const auto& c : cases) {
    std::string line;
    // Too few answers end the test here; one skipped in the middle would shift the later ones and
    // fail the comparison below.
    ASSERT_TRUE(std::getline(lines, line)) << c.args;
    EXPECT_EQ(line, c.outcome) << c.args;
  }
}

}  // namespace
}  // namespace tolmo::testing
