// SPDX-License-Identifier: MIT
#include "selfupdate/manifest.h"

#include <gtest/gtest.h>

#include "selfupdate/semver.h"

namespace tolmo::selfupdate {
namespace {

// Checks the manifest parser and the version ordering with tables of inputs and expected results.
// Each manifest case is parsed for linux-x86_64, and its result or error is folded into one
// string, so exact error texts are compared too. The version test walks a sorted list and compares
// neighbours in both directions, then tries build metadata and malformed versions.
TEST(UpdateManifest, ReadsBothFormsStrictly) {
  struct Case {
    std::string text;
    std::string outcome;  // "url signature version" or "error: TEXT"
  };
  auto describe = [](const Result<UpdateManifest>& m) {
    return m ? m->url + " " + m->signature + " " + m->version : "error: " + m.error();
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u/a","signature":"s"},
           "darwin-x86_64":{"url":"https://u/m","signature":"t"}}})",
       "https://u/a s 0.2.0"},
      {R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://u/b",
           "signature":"s","extra":1})",
       "https://u/b s 0.2.0"},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://u/m","signature":"t"}}})",
       "error: the update manifest has no entry for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "error: the update manifest's entry for linux-x86_64 has no \"url\""},
      {R"({"version":"0.2.0","url":"https://u/b"})",
       "error: the update manifest has no \"signature\""},
      {R"({"version":2,"url":"https://u/b","signature":"s"})",
       "error: the update manifest's \"version\" is not a string"},
      {R"({"version":"v0.2","url":"https://u/b","signature":"s"})", "error: invalid version v0.2"},
      {R"({"version":"0.2.0","notes":5,"url":"https://u/b","signature":"s"})",
       "error: the update manifest's \"notes\" is not a string"},
      {R"([1])", "error: the update manifest is not a JSON object"},
      {R"({"version":)", "error: the update manifest is not valid JSON"},
  };
  // The target is the same for all cases: the form with "platforms" must have an entry under that
  // name, while the flat form is accepted without naming a platform.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_update_manifest(c.text, "linux-x86_64")), c.outcome) << c.text;
  }
}

TEST(SemanticVersion, OrdersAsSemanticVersioningDefines) {
  // Each sorts before the next.
  const std::vector<std::string> ascending = {
      "0.1.9-alpha", "0.1.9-alpha.1", "0.1.9-alpha.beta", "0.1.9-beta.2", "0.1.9-beta.11",
      "0.1.9-rc.1",  "0.1.9",         "0.1.10",           "0.2.0",        "1.0.0"};
  // The 10 versions give 9 neighbouring pairs. The telling ones are beta.2 before beta.11 and
  // 0.1.9 before 0.1.10, which a plain text comparison would put the other way round.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    // Both must have parsed before the comparisons below dereference them.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  // Build metadata after the plus sign has no part in precedence, so the two compare as equal.
  EXPECT_EQ(compare(*parse_semantic_version("1.2.3+build.5"), *parse_semantic_version("1.2.3")), 0);
  // Covers too few and too many numbers, leading zeros in the core and in a numeric pre-release
  // part, an empty pre-release, a letter in place of a number and a leading space.
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", " 1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolmo::selfupdate
