// SPDX-License-Identifier: MIT
#include "commands/updater/install/install_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>

#include "../../support/updater/updater_test_support.h"

namespace tolmo::updater {
namespace {

using test::mode_of;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The manifest reader has to tolerate untidy lines: CRLF endings, outer spaces, blank lines,
// doubled separators, "." components and a trailing separator. For example, "
// data//levels/./one.dat  " must protect data/levels/one.dat. A listed path that isn't on disk,
// such as missing/never-written.txt, is no error. Matching is case-sensitive, so "Data/Case.txt"
// doesn't save data/case.txt.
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
  // Folders holding no kept file are removed too, at any depth: empty/nested goes along with
  // empty, while the equally empty folder inside .patch_tmp stays because staging is left alone.
  fs::create_directories(root / "empty/nested");
  write_file(root / ".patch_tmp/2.0.0.zip", "staging is never touched");
  fs::create_directories(root / ".patch_tmp/empty");

  ASSERT_TRUE(remove_unlisted_files(root));

  // The whole tree is compared, so a wrongly kept path fails the test just as a wrongly deleted
  // one does. The manifest.txt value is taken from the tree after the call, so that row checks
  // presence rather than content: were the file gone, operator[] would add an empty string for a
  // key the actual tree doesn't have.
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

// An empty manifest counts as a list of nothing, which differs from having no manifest: here the
// unlisted bundle is deleted down to its top folder, whereas without the file only leftover
// temporaries go.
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

// The byte 0xff can't occur in UTF-8, and the error is Linux's EILSEQ, number 84. The surviving
// stray file shows that the manifest is decoded before anything is deleted; deleting first would
// leave a half-cleaned folder behind a failed call.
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
  // The listed name behind the folder link is reached under another path
  // only: the link itself lists nothing.
  write_file(root / "manifest.txt", "kept-link\nlisted-name.txt\n");
  fs::create_directory_symlink(outside.path(), root / "linked-dir");
  fs::create_symlink(outside.path() / "precious.txt", root / "file-link");
  // This link has the same target as file-link, so the manifest line alone decides which of the
  // two survives.
  fs::create_symlink(outside.path() / "precious.txt", root / "kept-link");
  fs::create_symlink(root / "nowhere", root / "dangling");

  ASSERT_TRUE(remove_unlisted_files(root));

  // symlink_status looks at the link itself. A plain fs::exists(path) follows it, and would report
  // the dangling link as absent even if it had been left in place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dangling")));
  EXPECT_TRUE(fs::is_symlink(root / "kept-link"));
  EXPECT_EQ(snapshot_tree(outside.path()).size(), 2u);
}

// Temporary files a killed extraction left are the launcher's own: they go
// whatever the manifest says, and also when there is none, where nothing
// else is touched.
TEST(RemoveUnlistedFiles, TemporariesOfAKilledExtractionGoWhateverTheManifestSays) {
  struct Case {
    const char* label;
    // nullopt means that no manifest.txt is written at all, which is not the same case as an empty
    // string.
    std::optional<std::string> manifest;
  };
  for (const Case& c :
       {Case{"no manifest", std::nullopt},
        Case{"manifest listing them",
             ".tolmo-extract-41-7.tmp\n"
             "data/.tolmo-extract-41-8.tmp\n"
             "data/a.txt\nkeep.tmp\n"
             "data/.tolmo-extract-x.tmp\n"},
        Case{"manifest not listing them", "data/a.txt\nkeep.tmp\ndata/.tolmo-extract-x.tmp\n"}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path& root = dir.path();
    if (c.manifest) write_file(root / "manifest.txt", *c.manifest);
    write_file(root / ".tolmo-extract-41-7.tmp", "whole entry");
    write_file(root / "data/.tolmo-extract-41-8.tmp", "whole entry");
    // Temporaries are found at any depth, and by a name with two numbers: 9-12345 matches here,
    // while "x" in place of the numbers below does not.
    write_file(root / "data/deep/.tolmo-extract-9-12345.tmp", "whole entry");
    write_file(root / "data/a.txt", "a");
    write_file(root / "data/.tolmo-extract-x.tmp", "not a name of ours");
    write_file(root / "keep.tmp", "not a name of ours");
    // The name fits the pattern, yet the file must stay: the exclusion of the staging folder takes
    // precedence over the clean-up of temporaries.
    write_file(root / ".patch_tmp/.tolmo-extract-1-1.tmp", "staging is never touched");

    ASSERT_TRUE(remove_unlisted_files(root));

    auto after = snapshot_tree(root);
    std::set<std::string> paths;
    for (const auto& [path, what] : after) {
      // Folders appear as "d" in the snapshot and are left out, since whether an emptied folder
      // remains depends on the case.
      if (what != "d") paths.insert(path);
    }
    std::set<std::string> expected = {"data/a.txt", "data/.tolmo-extract-x.tmp", "keep.tmp",
                                      ".patch_tmp/.tolmo-extract-1-1.tmp"};
    if (c.manifest) expected.insert("manifest.txt");
    EXPECT_EQ(paths, expected);
    // Without a manifest no folder goes either, emptied or not.
    if (!c.manifest) {
      // The only file in data/deep was a temporary, so the folder is now empty and would be the
      // first to go if folders were pruned here.
      EXPECT_TRUE(fs::is_directory(root / "data/deep"));
    }
  }
}

// A game folder the player moved to another disk and linked back: the link
// stays when the manifest lists anything at or under it, nothing behind it
// is deleted, and a linked bundle's executables get their modes. Links the
// manifest says nothing about still go, as links.
TEST(InstallFiles, AGameFolderMovedElsewhereAndLinkedBackStaysTheGames) {
  TempDir elsewhere;
  const fs::path moved = elsewhere.path() / "Tolmo.app";
  write_file(moved / "Contents/MacOS/Tolmo", "exe");
  write_file(moved / "Contents/MacOS/stale-helper", "from an older version");
  write_file(elsewhere.path() / "levels/one.dat", "1");
  write_file(elsewhere.path() / "levels/unlisted.dat", "behind a link: stays");
  write_file(elsewhere.path() / "Other.app/Contents/MacOS/tool", "t");
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "manifest.txt",
             "Tolmo.app/Contents/MacOS/Tolmo\ndata/levels/one.dat\nsounds\n");
  fs::create_directory_symlink(moved, root / "Tolmo.app");
  fs::create_directories(root / "data");
  fs::create_directory_symlink(elsewhere.path() / "levels", root / "data/levels");
  fs::create_directory_symlink(elsewhere.path() / "levels", root / "sounds");
  // "data/lev" is a prefix of "data/levels/one.dat" as text but not as a path, so the link must
  // go. Comparing without regard to component boundaries would keep it.
  fs::create_directory_symlink(elsewhere.path() / "levels", root / "data/lev");  // a prefix only
  fs::create_directory_symlink(elsewhere.path() / "Other.app", root / "Other.app");

  // Modes are set while the Other.app link still exists. In the opposite order the link would
  // already be gone, and the 0644 check on its tool would no longer show that marking skips links
  // the manifest doesn't mention.
  ASSERT_TRUE(mark_bundle_executables(root));
  ASSERT_TRUE(remove_unlisted_files(root));

  EXPECT_TRUE(fs::is_symlink(root / "Tolmo.app"));
  EXPECT_TRUE(fs::is_symlink(root / "data/levels"));
  EXPECT_TRUE(fs::is_symlink(root / "sounds"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data/lev")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "Other.app")));
  // Twelve is 5 paths for Tolmo.app (three folders, two files), 3 for levels and 4 for Other.app.
  EXPECT_EQ(snapshot_tree(elsewhere.path()).size(), 12u);  // nothing deleted behind the links
  EXPECT_EQ(mode_of(moved / "Contents/MacOS/Tolmo"), 0755u);
  // Marking covers what is in the MacOS folder, listed or not, so the unlisted helper becomes
  // executable too.
  EXPECT_EQ(mode_of(moved / "Contents/MacOS/stale-helper"), 0755u);
  EXPECT_EQ(mode_of(elsewhere.path() / "Other.app/Contents/MacOS/tool"), 0644u);
}

TEST(MarkBundleExecutables, SetsModeInEveryBundleDirectlyInTheInstallDirectory) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "Tolmo.app/Contents/MacOS/Tolmo", "exe");
  write_file(root / "x.app/Contents/MacOS/tool", "t");
  // Folders inside MacOS get the mode as well: this one starts at 0700 and must end at 0755.
  fs::create_directories(root / "x.app/Contents/MacOS/folder");
  ::chmod((root / "x.app/Contents/MacOS/folder").c_str(), 0700);
  write_file(root / "x.app/Contents/Resources/data", "d");
  write_file(root / "nested/y.app/Contents/MacOS/deep", "d");  // not directly in the install dir
  // This bundle sits beside x.app, so the test needs a case-sensitive file system; otherwise both
  // names would share one folder.
  write_file(root / "X.APP/Contents/MacOS/upper", "u");        // extension case differs
  // std::filesystem treats a leading dot as part of the stem, so the extension of ".app" is empty.
  write_file(root / ".app/Contents/MacOS/hidden", "h");        // no extension at all
  write_file(root / "plain.app", "a file, skipped");
  // A bundle without a MacOS folder is passed over and the call still succeeds.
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

// A missing MacOS is acceptable, but one that exists and can't be listed as a folder is reported,
// here as ENOTDIR.
TEST(MarkBundleExecutables, MacOsThatIsAFileFails) {
  TempDir dir;
  write_file(dir.path() / "Tolmo.app/Contents/MacOS", "not a folder");
  auto marked = mark_bundle_executables(dir.path());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "Not a directory (os error 20)");
}

// There is no manifest here, so no link counts as part of the game. Links stand at each level in
// turn: the bundle, Contents, MacOS and a file inside it. Checking only the last component would
// miss the first three.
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
  // chmod follows links, so marking this entry by its path would change the file outside.
  fs::create_symlink(outside.path() / "file", root / "Tolmo.app/Contents/MacOS/link");
  write_file(root / "Tolmo.app/Contents/MacOS/Tolmo", "exe");

  ASSERT_TRUE(mark_bundle_executables(root));

  EXPECT_EQ(mode_of(outside.path() / "Contents/MacOS/victim"), 0644u);
  EXPECT_EQ(mode_of(outside.path() / "MacOS/victim"), 0644u);
  EXPECT_EQ(mode_of(outside.path() / "file"), 0644u);
  // The real file beside the link is still marked, so skipping a link doesn't end the work on its
  // folder.
  EXPECT_EQ(mode_of(root / "Tolmo.app/Contents/MacOS/Tolmo"), 0755u);
}

}  // namespace
}  // namespace tolmo::updater
