// SPDX-License-Identifier: MIT
#include "commands/updater/folder/install_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tolmo::updater {
namespace {
namespace fs = std::filesystem;

// Pins down where the launcher installs by default, which version it reports as installed, and how
// paths inside the install folder are formed. The first test feeds executable paths to the
// directory rule and compares text. The version tests share a fixture that gives each one an empty
// scratch folder, then change version.txt and Tolmo.app step by step and read the version again
// after each change. The last test is pure path joining and touches no disk.
TEST(DefaultInstallDirTest, FollowsTheBundleLayout) {
  const fs::path root = fs::temp_directory_path() / ("tolmo-install-" + std::to_string(getpid()));
  fs::create_directories(root / "Games/L.app/Contents/MacOS/sub");
  fs::create_directories(root / "tools/bin");
  struct Case {
    std::optional<fs::path> executable;
    std::string expected;
  } cases[] = {
      {root / "Games/L.app/Contents/MacOS/l", (root / "Games/Tolmo").string()},
      {root / "tools/bin/l", (root / "tools/bin/client").string()},
      // A substring test, not a suffix test.
      {root / "Games/L.app/Contents/MacOS/sub/l", (root / "Games/L.app/Tolmo").string()},
      {fs::path("/L.app/Contents/MacOS/l"), "/Tolmo"},            // the fourth parent is the root
      {fs::path("/L.app/Contents/l"), "/L.app/Contents/client"},  // no MacOS folder: no bundle
      {fs::path("/Contents/MacOS/x.app/Contents/MacOS/l"), "/Contents/MacOS/Tolmo"},
      {fs::path("/a.app/Contents/MacOS/"), "."},  // not enough parents
      {std::nullopt, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_install_dir_for(c.executable), c.expected)
        << (c.executable ? c.executable->string() : "<none>");
  }
  // Bytes that are not UTF-8 come back replaced, so the result is valid text.
  EXPECT_EQ(default_install_dir_for(fs::path("/opt/\xff/l")), "/opt/\xEF\xBF\xBD/client");
  // Reached even after a mismatch, because EXPECT_EQ records the failure and carries on.
  fs::remove_all(root);
}

// The steps of a test build on each other within one folder, so reordering them changes what a
// later read sees.
class InstalledVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tolmo-version-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next read.
  void write_version(const std::string& text) { std::ofstream(dir / "version.txt") << text; }
  fs::path dir;
};

TEST_F(InstalledVersionTest, ReadsTheTrimmedVersionOnlyWhenTheBundleIsPresent) {
  write_version("1.4.2\n");
  EXPECT_EQ(read_installed_version(dir), "");  // no bundle yet
  fs::create_directories(dir / "Tolmo.app");
  EXPECT_EQ(read_installed_version(dir), "1.4.2");
  write_version("\xC2\xA0\t 2.0.0-beta \r\n\xE3\x80\x80");  // Unicode white space around
  EXPECT_EQ(read_installed_version(dir), "2.0.0-beta");
  write_version(" \n\t");
  EXPECT_EQ(read_installed_version(dir), "");
  write_version("1.\xff");  // not UTF-8
  EXPECT_EQ(read_installed_version(dir), "");
  fs::remove(dir / "version.txt");
  EXPECT_EQ(read_installed_version(dir), "");
  // The plain file has to be gone first, or the directory could not take its name.
  fs::create_directory(dir / "version.txt");  // unreadable as a file
  EXPECT_EQ(read_installed_version(dir), "");
}

TEST_F(InstalledVersionTest, BundleMayBeAFileButNotADanglingLink) {
  write_version("3.0");
  std::ofstream(dir / "Tolmo.app") << "";
  EXPECT_EQ(read_installed_version(dir), "3.0");
  fs::remove(dir / "Tolmo.app");
  // The link itself exists but its target does not, so a presence test that follows links finds no
  // bundle.
  fs::create_symlink(dir / "missing", dir / "Tolmo.app");
  EXPECT_EQ(read_installed_version(dir), "");
}

TEST(PathRulesTest, JoinsWithOneSeparator) {
  EXPECT_EQ(bundle_path("/g").string(), "/g/Tolmo.app");
  EXPECT_EQ(version_file("/g/").string(), "/g/version.txt");
  EXPECT_EQ(manifest_file("g").string(), "g/manifest.txt");
  EXPECT_EQ(staging_dir("/g").string(), "/g/.patch_tmp");
}

}  // namespace
}  // namespace tolmo::updater
