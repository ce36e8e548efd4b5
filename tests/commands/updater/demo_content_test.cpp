// SPDX-License-Identifier: MIT
// The README's flow end to end: tolmo-invoke against the demo content host
// of tolmo-devserver (HTTPS with its own CA) checks, installs the base,
// checks again, patches to the latest and reports it up to date.

#include <gtest/gtest.h>

#include "../../support/updater/updater_test_support.h"
#include "test_servers.h"

namespace tolmo::updater {
namespace {

namespace fs = std::filesystem;

std::vector<Json> invoke(const testing::DevServer& server, const std::string& command,
                         const fs::path& install) {
  test::Child child(
      {TOLMO_BINARY_DIR "/tools/tolmo-invoke", "--content-url", server.content_url(), "--ca-file",
       server.ca_file(), command, Json{{"installDir", install.string()}}.dump()},
      test::Child::Output::Pipe);
  std::vector<Json> lines;
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    lines.push_back(Json::parse(line));
  }
  child.wait();
  return lines;
}

// "phase message" of each event line, then the outcome line as JSON text.
std::vector<std::string> summary(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const Json& line : lines) {
    if (line.contains("event")) {
      EXPECT_EQ(line["event"], "update_progress");
      out.push_back(line["payload"]["phase"].get<std::string>() + " " +
                    line["payload"]["message"].get<std::string>());
    } else {
      out.push_back(line.dump());
    }
  }
  return out;
}

TEST(DemoContentHost, InstallsTheBaseThenPatchesToTheLatest) {
  auto server = testing::DevServer::start();
  ASSERT_TRUE(server) << server.error();
  test::TempDir dir;
  fs::path install = dir.path() / "Tolmo";
  auto check = [&] { return summary(invoke(**server, "check_version", install)); };

  EXPECT_EQ(
      check(),
      std::vector<std::string>{
          R"({"ok":{"status":"not_installed","local_version":"","latest_version":"1.0.2"}})"});

  auto base = summary(invoke(**server, "download_update", install));
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.front(), "downloading Fetching update metadata\u2026");
  EXPECT_EQ(base[1], "downloading Downloading v1.0.0\u2026");
  EXPECT_EQ(base[base.size() - 2], "done v1.0.2 ready");
  EXPECT_EQ(base.back(), R"({"ok":null})");

  EXPECT_EQ(
      check(),
      std::vector<std::string>{
          R"({"ok":{"status":"update_available","local_version":"1.0.0","latest_version":"1.0.2"}})"});

  auto patch = summary(invoke(**server, "download_update", install));
  std::vector<std::string> downloads;
  for (const auto& line : patch) {
    if (line.starts_with("downloading Downloading")) downloads.push_back(line);
  }
  // By entries: only archives something is fetched from send downloading
  // events (1.0.2 replaces what 1.0.1 wrote), in the chain's order.
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back(), "downloading Downloading v1.0.2\u2026");
  for (const auto& line : downloads) {
    EXPECT_TRUE(line == "downloading Downloading v1.0.1\u2026" ||
                line == "downloading Downloading v1.0.2\u2026")
        << line;
  }
  EXPECT_EQ(patch.back(), R"({"ok":null})");

  EXPECT_EQ(
      check(),
      std::vector<std::string>{
          R"({"ok":{"status":"up_to_date","local_version":"1.0.2","latest_version":"1.0.2"}})"});
  EXPECT_EQ(test::mode_of(install / "Tolmo.app/Contents/MacOS/Tolmo"), 0755u);
  EXPECT_FALSE(fs::exists(install / "data/old"));  // dropped by the last patch's manifest
  EXPECT_FALSE(fs::exists(install / ".patch_tmp"));
}

}  // namespace
}  // namespace tolmo::updater
