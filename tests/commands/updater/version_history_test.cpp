// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/version_history.h"

#include <gtest/gtest.h>

#include "commands/updater/catalogue/download_plan.h"

namespace tolmo::updater {
namespace {

// Pins down how a version catalogue is read from JSON, how patches are chained from an installed
// version, which status results, and which archives a plan downloads. The parsing tests feed
// literal JSON, while most of the others build a VersionHistory by hand through catalogue(), so a
// parser fault cannot blur their results. The rules sit in tables of named cases, and SCOPED_TRACE
// or a streamed message shows which row failed. Chain, status and plan are checked against one
// another, because all three must read the same catalogue alike.
constexpr const char* kDecode = "error decoding response body";

TEST(ParseVersionHistory, ReadsRecordsIgnoringUnknownKeys) {
  auto history = parse_version_history(R"({
    "latestVersion": "2.0.2", "currentBase": "2.0.0", "publisher": {"x": [1, 1]},
    "versions": [
      {"version": "2.0.0", "type": "base", "size": 12},
      {"version": "2.0.1", "type": "patch", "previousVersion": "2.0.0", "notes": null}
    ]})");
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->latest_version, "2.0.2");
  EXPECT_EQ(history->current_base, "2.0.0");
  ASSERT_EQ(history->versions.size(), 2u);
  // A missing previousVersion reads as an empty string and is no error. An explicit null for the
  // same key is refused in the next test.
  EXPECT_EQ(history->versions[0].previous_version, "");
  EXPECT_EQ(history->versions[1].previous_version, "2.0.0");
  EXPECT_EQ(history->versions[1].type, "patch");
}

TEST(ParseVersionHistory, RefusesUnreadableDocuments) {
  // Each body breaks one rule, and all must give the same error text. A known key may not appear
  // twice, even where the values differ only harmlessly, and text after the closing brace spoils
  // an otherwise valid document.
  const char* cases[] = {
      "<html><body>404 Not Found</body></html>",
      "",
      R"(["2.0.0"])",
      R"({"latestVersion": "1", "currentBase": "1"})",                     // no versions
      R"({"currentBase": "1", "versions": []})",                           // no latestVersion
      R"({"latestVersion": 1, "currentBase": "1", "versions": []})",       // wrong type
      R"({"latestVersion": "1", "currentBase": "1", "versions": {}})",     // not an array
      R"({"latestVersion": "1", "currentBase": "1", "versions": ["1"]})",  // entry not an object
      R"({"latestVersion": "1", "currentBase": "1", "versions": [{"version": "1"}]})",  // no type
      R"({"latestVersion": "1", "currentBase": "1",
          "versions": [{"version": "1", "type": "base", "previousVersion": null}]})",
      R"({"latestVersion": "1", "latestVersion": "2", "currentBase": "1", "versions": []})",
      R"({"latestVersion": "1", "currentBase": "1",
          "versions": [{"version": "1", "type": "base", "type": "patch"}]})",
      R"({"latestVersion": "1", "currentBase": "1", "versions": []} trailing)",
  };
  for (const char* body : cases) {
    auto history = parse_version_history(body);
    // The ASSERT ends the test here, so error() is not asked of a result that holds a value.
    ASSERT_FALSE(history) << body;
    EXPECT_EQ(history.error(), kDecode) << body;
  }
}

TEST(ParseVersionHistory, ArchiveHashAndSizeAreOptionalAndStrict) {
  const std::string digest = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  // The facts are spliced in right after the type value, so they must be empty or begin with a
  // comma. Otherwise the JSON itself would be broken and a refusal would prove nothing about the
  // hash or size.
  auto entry = [](const std::string& facts) {
    return R"({"latestVersion": "1", "currentBase": "1", "versions": [{"version": "1",
               "type": "base")" +
           facts + "}]}";
  };
  // An upper-case digest is accepted and comes back in lower case. A size of 0 is kept as a real
  // value, distinct from an absent size, which reads as nullopt.
  auto read = parse_version_history(entry(R"(, "sha256": ")" + digest + R"(", "size": 0)"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->versions[0].sha256,
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(read->versions[0].size, 0u);
  // This is 2^64 - 1, the largest size that fits. The refused list below holds the next number up.
  read = parse_version_history(entry(R"(, "size": 18446744073709551615)"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->versions[0].size, 18446744073709551615u);
  EXPECT_EQ(read->versions[0].sha256, std::nullopt);
  read = parse_version_history(entry(""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->versions[0].size, std::nullopt);

  // Dropping the first digit and adding "g" or a blank keeps the length at 64, so those two rows
  // fail for the character and not for the length. A repeated key is refused even when both values
  // are equal, and 1e3 is refused although it equals a whole number.
  const std::string refused[] = {
      R"(, "sha256": ")" + digest.substr(1) + R"(")",                       // 63 digits
      R"(, "sha256": ")" + digest + R"(0")",                                // 65 digits
      R"(, "sha256": ")" + digest.substr(1) + R"(g")",                      // not hex
      R"(, "sha256": " )" + digest.substr(1) + R"(")",                      // blank
      R"(, "sha256": null)",                                                // wrong type
      R"(, "sha256": ")" + digest + R"(", "sha256": ")" + digest + R"(")",  // twice
      R"(, "size": -1)",
      R"(, "size": 1.5)",
      R"(, "size": 1e3)",
      R"(, "size": "12")",
      R"(, "size": 18446744073709551616)",  // beyond 64 bits
      R"(, "size": 1, "size": 1)",
  };
  for (const std::string& facts : refused) {
    auto history = parse_version_history(entry(facts));
    ASSERT_FALSE(history) << facts;
    EXPECT_EQ(history.error(), kDecode) << facts;
  }
}

// The key "versions" is repeated inside "nested" on purpose: a name that must be unique at the top
// level may still occur twice within an ignored object.
TEST(ParseVersionHistory, DuplicateUnknownKeysAreIgnored) {
  // Only the listed keys of the two records must be unique.
  auto history = parse_version_history(R"({"extra": 1, "extra": 2,
      "nested": {"versions": 1, "versions": 2},
      "latestVersion": "1", "currentBase": "1",
      "versions": [{"version": "1", "type": "base", "x": 1, "x": 2}]})");
  EXPECT_TRUE(history) << history.error();
}

// The latest version comes before the base. Both are strings, so swapped arguments would still
// compile. Entries are braced as version, type, previous version, then optional hash and size.
VersionHistory catalogue(std::string latest, std::string base, std::vector<VersionEntry> entries) {
  return {std::move(latest), std::move(base), std::move(entries)};
}

// Copies the versions out of the entries the chain refers to, so that a whole chain can be
// compared with a plain list of strings.
std::vector<std::string> chain_versions(std::string_view installed, const VersionHistory& history) {
  std::vector<std::string> versions;
  for (const VersionEntry& entry : build_patch_chain(installed, history)) {
    versions.push_back(entry.version);
  }
  return versions;
}

// One input with both expected answers. They are kept apart because the chain can hold a patch
// while the status says up to date.
struct ChainCase {
  const char* name;
  std::string installed;
  VersionHistory history;
  std::vector<std::string> chain;
  VersionStatus status;
};

// The rows fix an order of decisions: an empty installed version is not installed, one equal to
// latest is up to date whatever the chain holds, and after that an update exists if the version
// sorts below the base or the chain is not empty. Sorting is by bytes, so "1.9.0" is not below
// "1.10.0" ('9' is greater than '1'), while "1.0" is below "1.0.0" as its prefix.
TEST(VersionCheck, ChainAndStatusFollowTheCatalogue) {
  // A chain repeatedly takes the first entry whose previous version is the one just reached. It
  // ends at latest, at a dead end, or before returning to a version already seen: from A, the
  // entries B after A and A after B give only B. Latest ends the search only once a step arrives
  // there, so starting at latest can still yield a patch.
  const ChainCase cases[] = {
      {"not installed",
       "",
       catalogue("2.0.2", "2.0.0", {{"2.0.1", "patch", ""}}),
       {"2.0.1"},
       VersionStatus::NotInstalled},
      {"latest regardless of entries",
       "2.0.1",
       catalogue("2.0.1", "3.0.0", {{"2.0.2", "patch", "2.0.1"}}),
       {"2.0.2"},
       VersionStatus::UpToDate},
      {"chain of two",
       "2.0.0",
       catalogue("2.0.2", "2.0.0", {{"2.0.1", "patch", "2.0.0"}, {"2.0.2", "patch", "2.0.1"}}),
       {"2.0.1", "2.0.2"},
       VersionStatus::UpdateAvailable},
      {"chain stops at latest",
       "2.0.0",
       catalogue("2.0.1", "2.0.0", {{"2.0.1", "patch", "2.0.0"}, {"2.0.2", "patch", "2.0.1"}}),
       {"2.0.1"},
       VersionStatus::UpdateAvailable},
      {"dead end",
       "2.0.0",
       catalogue("2.0.2", "2.0.0", {{"2.0.1", "patch", "2.0.0"}}),
       {"2.0.1"},
       VersionStatus::UpdateAvailable},
      {"first match wins",
       "2.0.0",
       catalogue("2.0.9", "2.0.0", {{"2.0.1", "patch", "2.0.0"}, {"2.0.5", "patch", "2.0.0"}}),
       {"2.0.1"},
       VersionStatus::UpdateAvailable},
      {"base type in the chain",
       "2.0.0",
       catalogue("2.0.1", "2.0.0", {{"2.0.1", "base", "2.0.0"}}),
       {"2.0.1"},
       VersionStatus::UpdateAvailable},
      {"below base, no patch",
       "1.0.0",
       catalogue("2.0.2", "1.5.0", {}),
       {},
       VersionStatus::UpdateAvailable},
      {"byte-wise order: 1.9.0 after 1.10.0",
       "1.9.0",
       catalogue("2.0.0", "1.10.0", {}),
       {},
       VersionStatus::UpToDate},
      {"proper prefix sorts first",
       "1.0",
       catalogue("2.0.0", "1.0.0", {}),
       {},
       VersionStatus::UpdateAvailable},
      {"newer than everything",
       "3.0.0",
       catalogue("2.0.2", "2.0.0", {}),
       {},
       VersionStatus::UpToDate},
      {"no previousVersion never matches",
       "2.0.0",
       catalogue("2.0.2", "2.0.0", {{"2.0.2", "patch", ""}}),
       {},
       VersionStatus::UpToDate},
      {"cycle ends the search",
       "A",
       catalogue("C", "A", {{"B", "patch", "A"}, {"A", "patch", "B"}}),
       {"B"},
       VersionStatus::UpdateAvailable},
      {"self loop is no update",
       "A",
       catalogue("C", "A", {{"A", "patch", "A"}}),
       {},
       VersionStatus::UpToDate},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain_versions(c.installed, c.history), c.chain);
    EXPECT_EQ(version_status(c.installed, c.history), c.status);
  }
}

TEST(VersionCheck, ChainRefersToCatalogueEntries) {
  auto history = catalogue("2", "1", {{"2", "patch", "1"}});
  auto chain = build_patch_chain("1", history);
  ASSERT_EQ(chain.size(), 1u);
  // Compares addresses, not contents: the chain points into the catalogue, so the history must
  // outlive the chain.
  EXPECT_EQ(&chain[0].get(), &history.versions[0]);
}

TEST(VersionCheck, StatusNamesAreTheWireTexts) {
  EXPECT_EQ(status_name(VersionStatus::NotInstalled), "not_installed");
  EXPECT_EQ(status_name(VersionStatus::UpToDate), "up_to_date");
  EXPECT_EQ(status_name(VersionStatus::UpdateAvailable), "update_available");
}

// The expected steps give only URL and version. Hash and size have their own test further down.
struct PlanCase {
  const char* name;
  std::string installed;
  VersionHistory history;
  std::vector<DownloadStep> steps;
};

TEST(PlanDownloadSteps, BaseOrPatchChain) {
  const std::string c = "https://content.example";
  // An empty or below-base version gets the single base archive, even if a patch for it exists;
  // otherwise each chain entry becomes one step. The type picks the file name: only the exact text
  // "base" gives ".base.zip", so "Base" and "" both give ".patch.zip".
  const PlanCase cases[] = {
      {"at latest: a patch beyond it is still planned",
       "2.0.2",
       catalogue("2.0.2", "2.0.0", {{"2.0.3", "patch", "2.0.2"}, {"2.0.2", "patch", "2.0.1"}}),
       {{c + "/mac/2.0.3.patch.zip", "2.0.3"}}},
      {"not installed: the base, not latest",
       "",
       catalogue("2.0.2", "2.0.0", {{"2.0.1", "patch", "2.0.0"}}),
       {{c + "/mac/2.0.0.base.zip", "2.0.0"}}},
      {"below base beats an existing patch",
       "1.0.0",
       catalogue("2.0.2", "2.0.0", {{"1.0.1", "patch", "1.0.0"}}),
       {{c + "/mac/2.0.0.base.zip", "2.0.0"}}},
      {"chain in order",
       "2.0.0",
       catalogue("2.0.2", "2.0.0", {{"2.0.2", "patch", "2.0.1"}, {"2.0.1", "patch", "2.0.0"}}),
       {{c + "/mac/2.0.1.patch.zip", "2.0.1"}, {c + "/mac/2.0.2.patch.zip", "2.0.2"}}},
      {"kind from type, exactly \"base\"",
       "2.0.0",
       catalogue("2.0.3", "2.0.0",
                 {{"2.0.1", "base", "2.0.0"}, {"2.0.2", "Base", "2.0.1"}, {"2.0.3", "", "2.0.2"}}),
       {{c + "/mac/2.0.1.base.zip", "2.0.1"},
        {c + "/mac/2.0.2.patch.zip", "2.0.2"},
        {c + "/mac/2.0.3.patch.zip", "2.0.3"}}},
      {"no chain, not below base: empty", "3.0.0", catalogue("2.0.2", "2.0.0", {}), {}},
  };
  for (const PlanCase& p : cases) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(plan_download_steps(p.installed, p.history, c), p.steps);
  }
}

TEST(PlanDownloadSteps, EveryPlanAgreesWithTheStatus) {
  // For any installed version other than "" and latest, update_available is
  // reported exactly when the plan fetches something.
  auto history = catalogue(
      "2.0.2", "2.0.0",
      {{"2.0.1", "patch", "2.0.0"}, {"2.0.2", "patch", "2.0.1"}, {"1.9.1", "patch", "1.9.0"}});
  // By byte order "1.0.0", "1.9.0", "10.0" and "2" all lie below "2.0.0" and fetch the base.
  // "2.0.0" and "2.0.1" fetch patches, and "2.0.3" fetches nothing.
  for (std::string installed : {"1.0.0", "1.9.0", "2.0.0", "2.0.1", "2.0.3", "10.0", "2"}) {
    SCOPED_TRACE(installed);
    bool fetches = !plan_download_steps(installed, history, "x").empty();
    EXPECT_EQ(version_status(installed, history) == VersionStatus::UpdateAvailable, fetches);
  }
}

TEST(PlanDownloadSteps, StepsCarryTheirArchivesHashAndSize) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  auto history = catalogue("2.0.2", "2.0.0",
                           {{"2.0.0", "patch", "1.0.0", a, 1},  // not the base archive
                            {"2.0.0", "base", "", b, 2},
                            {"2.0.0", "base", "", c, 3},  // only the first one counts
                            {"2.0.1", "patch", "2.0.0", c, 4},
                            {"2.0.2", "patch", "2.0.1"}});
  // The base step takes its facts from the first entry that matches both the base version and the
  // type "base". The patch entry for 2.0.0 is passed over, so b and 2 are expected.
  auto base = plan_download_steps("", history, "x");
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0].sha256, b);
  EXPECT_EQ(base[0].size, 2u);
  // Each patch step carries the facts of its own entry, and an entry without them leaves both
  // empty instead of inheriting from the step before.
  auto chain = plan_download_steps("2.0.0", history, "x");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].sha256, c);
  EXPECT_EQ(chain[0].size, 4u);
  EXPECT_EQ(chain[1].sha256, std::nullopt);
  EXPECT_EQ(chain[1].size, std::nullopt);
  // No entry describes the base archive: nothing to check it against.
  EXPECT_EQ(plan_download_steps("", catalogue("2", "2", {}), "x")[0].sha256, std::nullopt);
}

TEST(PlanDownloadSteps, ALongChainListedBackwardsIsPlannedInLinearTime) {
  // 100,000 patches from v0 to v100000, the last first. Scanning the list
  // for every step took about n^2/2 = 5e9 comparisons (minutes); indexed,
  // the whole check and plan take well under a second.
  constexpr int kPatches = 100'000;
  std::string text = R"({"latestVersion": "v100000", "currentBase": "v0", "versions": [)";
  for (int i = kPatches; i >= 1; --i) {
    text += R"({"version": "v)" + std::to_string(i) +
            R"(", "type": "patch", "previousVersion": "v)" + std::to_string(i - 1) + R"("})";
    // The entry for v1 is written last and gets no comma, since a trailing one would make the JSON
    // invalid.
    if (i > 1) text += ",";
  }
  text += "]}";
  auto history = parse_version_history(text);
  ASSERT_TRUE(history) << history.error();
  // "v0" equals the base and so is not below it; the status can only come from the chain. No time
  // is asserted, so a return to scanning would show as a very long run, not as a failed check.
  EXPECT_EQ(version_status("v0", *history), VersionStatus::UpdateAvailable);
  auto steps = plan_download_steps("v0", *history, "x");
  ASSERT_EQ(steps.size(), static_cast<std::size_t>(kPatches));
  EXPECT_EQ(steps.front().version, "v1");
  EXPECT_EQ(steps.back().version, "v100000");
}

TEST(CheckVersionFileName, RefusesNamesThatLeaveTheStagingDirectory) {
  // The explicit length 3 keeps the NUL inside the last name; without it the string would end at
  // "a" and test nothing.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    auto checked = check_version_file_name(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_NE(checked.error().find("version catalogue"), std::string::npos);
  }
  // Dots are refused only as the whole names "." and "..". Three dots, a leading dot, blanks and
  // brackets are all accepted.
  for (const char* good : {"2.0.0", "...", ".hidden", "v 1.0 (beta)"}) {
    EXPECT_TRUE(check_version_file_name(good)) << good;
  }
}

}  // namespace
}  // namespace tolmo::updater
