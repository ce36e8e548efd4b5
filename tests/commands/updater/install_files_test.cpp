// SPDX-License-Identifier: MIT
#include "commands/updater/install_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../../support/updater/updater_test_support.h"

namespace tolmo::updater {
namespace {

using test::mode_of;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(RemoveUnlistedFiles, KeepsListedAndProtectedFilesAndDropsTheRest) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "manifest.txt",
             "Tolmo.app/Contents/MacOS/Tolmo\r\n"
             "  data//levels/./one.dat  \n"
             "\n"
             "data/keep/\n"
             "Data/Case.txt\n"
             "missing/never-written.txt\n");
  write_file(root / "version.txt", "1.0.0");
  write_file(root / "Tolmo.app/Contents/MacOS/Tolmo", "exe");
  write_file(root / "data/levels/one.dat", "1");
  write_file(root / "data/levels/two.dat", "2");     // unlisted
  write_file(root / "data/case.txt", "c");           // case differs from the manifest
  write_file(root / "data/old/deep/gone.txt", "x");  // whole folder goes
  write_file(root / "data/keep", "a file listed with a trailing separator");
  write_file(root / "sub/version.txt", "only the top one is protected");
  write_file(root / "stray.txt", "s");
  fs::create_directories(root / "empty/nested");
  write_file(root / ".patch_tmp/2.0.0.zip", "staging is never touched");
  fs::create_directories(root / ".patch_tmp/empty");

  ASSERT_TRUE(remove_unlisted_files(root));

  std::map<std::string, std::string> expected = {
      {".patch_tmp", "d"},
      {".patch_tmp/2.0.0.zip", "f 0644 staging is never touched"},
      {".patch_tmp/empty", "d"},
      {"Tolmo.app", "d"},
      {"Tolmo.app/Contents", "d"},
      {"Tolmo.app/Contents/MacOS", "d"},
      {"Tolmo.app/Contents/MacOS/Tolmo", "f 0644 exe"},
      {"data", "d"},
      {"data/keep", "f 0644 a file listed with a trailing separator"},
      {"data/levels", "d"},
      {"data/levels/one.dat", "f 0644 1"},
      {"manifest.txt", snapshot_tree(root)["manifest.txt"]},
      {"version.txt", "f 0644 1.0.0"},
  };
  EXPECT_EQ(snapshot_tree(root), expected);
}

TEST(RemoveUnlistedFiles, EmptyManifestLeavesOnlyTheProtectedPaths) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "manifest.txt", "");
  write_file(root / "version.txt", "1");
  write_file(root / "Tolmo.app/Contents/MacOS/Tolmo", "exe");
  write_file(root / ".patch_tmp/a.zip", "z");
  ASSERT_TRUE(remove_unlisted_files(root));
  EXPECT_EQ(snapshot_tree(root).size(), 4u);  // manifest, version, staging and its file
  EXPECT_FALSE(fs::exists(root / "Tolmo.app"));
}

TEST(RemoveUnlistedFiles, ManifestNotUtf8FailsWithSystemText) {
  TempDir dir;
  write_file(dir.path() / "manifest.txt", "a\xff\n");
  write_file(dir.path() / "stray", "s");
  auto removed = remove_unlisted_files(dir.path());
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find("(os error 84)"), std::string::npos) << removed.error();
  EXPECT_TRUE(fs::exists(dir.path() / "stray"));
}

TEST(RemoveUnlistedFiles, LinksAreNeverEnteredAndRemovedAsLinks) {
  TempDir outside;
  write_file(outside.path() / "precious.txt", "p");
  write_file(outside.path() / "listed-name.txt", "l");
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "manifest.txt", "kept-link\nlinked-dir/listed-name.txt\n");
  fs::create_directory_symlink(outside.path(), root / "linked-dir");
  fs::create_symlink(outside.path() / "precious.txt", root / "file-link");
  fs::create_symlink(outside.path() / "precious.txt", root / "kept-link");
  fs::create_symlink(root / "nowhere", root / "dangling");

  ASSERT_TRUE(remove_unlisted_files(root));

  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dangling")));
  EXPECT_TRUE(fs::is_symlink(root / "kept-link"));
  EXPECT_EQ(snapshot_tree(outside.path()).size(), 2u);
}

TEST(MarkBundleExecutables, SetsModeInEveryBundleDirectlyInTheInstallDirectory) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "Tolmo.app/Contents/MacOS/Tolmo", "exe");
  write_file(root / "x.app/Contents/MacOS/tool", "t");
  fs::create_directories(root / "x.app/Contents/MacOS/folder");
  ::chmod((root / "x.app/Contents/MacOS/folder").c_str(), 0700);
  write_file(root / "x.app/Contents/Resources/data", "d");
  write_file(root / "nested/y.app/Contents/MacOS/deep", "d");  // not directly in the install dir
  write_file(root / "X.APP/Contents/MacOS/upper", "u");        // extension case differs
  write_file(root / ".app/Contents/MacOS/hidden", "h");        // no extension at all
  write_file(root / "plain.app", "a file, skipped");
  write_file(root / "nomacos.app/Contents/Info.plist", "i");

  ASSERT_TRUE(mark_bundle_executables(root));

  EXPECT_EQ(mode_of(root / "Tolmo.app/Contents/MacOS/Tolmo"), 0755u);
  EXPECT_EQ(mode_of(root / "x.app/Contents/MacOS/tool"), 0755u);
  EXPECT_EQ(mode_of(root / "x.app/Contents/MacOS/folder"), 0755u);
  EXPECT_EQ(mode_of(root / "x.app/Contents/Resources/data"), 0644u);
  EXPECT_EQ(mode_of(root / "nested/y.app/Contents/MacOS/deep"), 0644u);
  EXPECT_EQ(mode_of(root / "X.APP/Contents/MacOS/upper"), 0644u);
  EXPECT_EQ(mode_of(root / ".app/Contents/MacOS/hidden"), 0644u);
}

TEST(MarkBundleExecutables, MacOsThatIsAFileFails) {
  TempDir dir;
  write_file(dir.path() / "Tolmo.app/Contents/MacOS", "not a folder");
  auto marked = mark_bundle_executables(dir.path());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "Not a directory (os error 20)");
}

TEST(MarkBundleExecutables, NeverChangesModesThroughLinks) {
  TempDir outside;
  write_file(outside.path() / "Contents/MacOS/victim", "v");
  write_file(outside.path() / "MacOS/victim", "v");
  write_file(outside.path() / "file", "f");
  TempDir dir;
  const fs::path& root = dir.path();
  fs::create_directory_symlink(outside.path(), root / "Linked.app");
  fs::create_directories(root / "Inner.app");
  fs::create_directory_symlink(outside.path() / "Contents", root / "Inner.app/Contents");
  fs::create_directories(root / "Deep.app/Contents");
  fs::create_directory_symlink(outside.path() / "MacOS", root / "Deep.app/Contents/MacOS");
  fs::create_directories(root / "Tolmo.app/Contents/MacOS");
  fs::create_symlink(outside.path() / "file", root / "Tolmo.app/Contents/MacOS/link");
  write_file(root / "Tolmo.app/Contents/MacOS/Tolmo", "exe");

  ASSERT_TRUE(mark_bundle_executables(root));

  EXPECT_EQ(mode_of(outside.path() / "Contents/MacOS/victim"), 0644u);
  EXPECT_EQ(mode_of(outside.path() / "MacOS/victim"), 0644u);
  EXPECT_EQ(mode_of(outside.path() / "file"), 0644u);
  EXPECT_EQ(mode_of(root / "Tolmo.app/Contents/MacOS/Tolmo"), 0755u);
}

}  // namespace
}  // namespace tolmo::updater
