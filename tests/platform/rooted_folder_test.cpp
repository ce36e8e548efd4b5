// SPDX-License-Identifier: MIT
#include "platform/rooted_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tolmo::platform {
namespace {

namespace fs = std::filesystem;

// A game folder with links planted in it, and a folder outside it whose
// files must stay byte for byte whatever the launcher does in the game
// folder. Each test runs with the kernel's resolution and with the walk.
class RootedFolderTest : public ::testing::TestWithParam<Resolver> {
 protected:
  // The game folder and the outside folder are siblings, so "../outside" from the game folder
  // names a real place and an escape would find real files there.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolmo-rooted-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_game = m_dir / "game";
    m_outside = m_dir / "outside";
    fs::create_directories(m_game);
    fs::create_directories(m_outside / "repair");
    write(m_outside / "victim", "the player's file");
    // "0" and "repair" match names the tests use under .patch_tmp, so an operation that wrongly
    // followed a planted link would hit an existing entry and show up in the snapshot.
    write(m_outside / "0", "the player's other file");
    write(m_outside / "repair" / "kept", "kept");
    // Must come after the last write into the outside folder, since TearDown compares against this
    // state.
    m_before = snapshot(m_outside);
    auto root = RootedFolder::open(m_game, GetParam());
    ASSERT_TRUE(root) << root.error();
    m_root.emplace(std::move(*root));
  }
  // Runs after each test, so a test need not check the outside folder itself. The comparison has
  // to precede the removal of the whole directory.
  void TearDown() override {
    EXPECT_EQ(snapshot(m_outside), m_before) << "a file outside the game folder changed";
    fs::remove_all(m_dir);
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry under `dir` by relative path: a file's bytes, a link's
  // target, or "<dir>".
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into links to folders by default, so a link is recorded as one
    // entry and its target is not walked.
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
      const std::string name = fs::relative(item.path(), dir).string();
      // Asked first because is_directory follows links: a link to a folder would otherwise be
      // recorded as "<dir>".
      if (item.is_symlink()) {
        out[name] = "-> " + fs::read_symlink(item.path()).string();
      } else if (item.is_directory()) {
        out[name] = "<dir>";
      } else {
        out[name] = read(item.path());
      }
    }
    return out;
  }
  // The parent path is followed through existing links, and create_symlink throws when the name is
  // taken. Plant a link only where the folders on the way are real and the name is free.
  void plant_link(const fs::path& target, const std::string& at) {
    fs::create_directories((m_game / at).parent_path());
    fs::create_symlink(target, m_game / at);
  }
  // symlink_status looks at the entry itself, so a link that leads to a folder gives false here.
  // is_real_file works the same way.
  bool is_real_folder(const std::string& relative) {
    return fs::is_directory(fs::symlink_status(m_game / relative));
  }
  bool is_real_file(const std::string& relative) {
    return fs::is_regular_file(fs::symlink_status(m_game / relative));
  }
  const RootedFolder& root() { return *m_root; }

  fs::path m_dir, m_game, m_outside;
  std::map<std::string, std::string> m_before;
  std::optional<RootedFolder> m_root;
};

TEST_P(RootedFolderTest, OwnFoldersReplaceLinksOnTheWay) {
  // The outside folder has a "repair" of its own, so following this link would succeed without an
  // error; only the checks for real folders and the snapshot would reveal it.
  plant_link(m_outside, ".patch_tmp");
  auto repair = root().own_folder(".patch_tmp/repair");
  ASSERT_TRUE(repair) << repair.error();
  EXPECT_TRUE(is_real_folder(".patch_tmp"));
  EXPECT_TRUE(is_real_folder(".patch_tmp/repair"));
  auto file = repair->create_own_file("entry-3");
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(std::string_view("range")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(m_game / ".patch_tmp/repair/entry-3"), "range");
  EXPECT_EQ(repair->path(), m_game / ".patch_tmp/repair");

  // A link further down, inside a real folder, goes the same way.
  plant_link(m_outside, ".patch_tmp/1.0.staged");
  ASSERT_TRUE(root().own_folder(".patch_tmp/1.0.staged"));
  EXPECT_TRUE(is_real_folder(".patch_tmp/1.0.staged"));
}

// The launcher's fixed names: the record's and version.txt's temporaries,
// the resume record, the archive, a staged entry. A link at the name, or at
// a folder on the way, is removed and a real file made.
TEST_P(RootedFolderTest, OwnFilesNeverWriteThroughALink) {
  plant_link(m_outside / "victim", ".version.txt.tmp");
  plant_link(m_outside / "victim", "version.txt");
  // Both the temporary and the final name are links to the same victim, so a write through either
  // one would change it.
  auto version = root().replace_own_file(".version.txt.tmp", "version.txt");
  ASSERT_TRUE(version) << version.error();
  ASSERT_TRUE(version->write(std::string_view("1.0.2")));
  ASSERT_TRUE(version->commit());
  EXPECT_TRUE(is_real_file("version.txt"));
  EXPECT_EQ(read(m_game / "version.txt"), "1.0.2");
  // Through symlink_status even a dangling link counts as existing, so this proves that the commit
  // left no entry at the temporary name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_game / ".version.txt.tmp")));

  plant_link(m_outside, ".patch_tmp");
  auto resume =
      root().replace_own_file(".patch_tmp/1.0.zip.resume.tmp", ".patch_tmp/1.0.zip.resume");
  ASSERT_TRUE(resume) << resume.error();
  // Committed without a write, the still empty file takes the final name all the same.
  ASSERT_TRUE(resume->commit());
  EXPECT_TRUE(is_real_file(".patch_tmp/1.0.zip.resume"));

  // The commit above left .patch_tmp a real folder, so this link is planted in the game folder and
  // not outside it.
  plant_link(m_outside / "victim", ".patch_tmp/1.0.zip");
  auto archive = root().open_own_file(".patch_tmp/1.0.zip", OwnFileOpen::Emptied);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(::write(archive->get(), "PK", 2), 2);
  EXPECT_EQ(read(m_game / ".patch_tmp/1.0.zip"), "PK");
  // Kept opens the same file without emptying it: the end lies at offset 2, after the "PK" written
  // above.
  auto kept = root().open_own_file(".patch_tmp/1.0.zip", OwnFileOpen::Kept);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(::lseek(kept->get(), 0, SEEK_END), 2);

  // A staged entry's fixed name, put in place under a name given later.
  auto staged_folder = root().own_folder(".patch_tmp/1.0.staged");
  ASSERT_TRUE(staged_folder);
  plant_link(m_outside / "0", ".patch_tmp/1.0.staged/0");
  auto staged = staged_folder->replace_own_file("0");
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->write(std::string_view("entry")));
  auto data = root().make_folders("Data", LinkRule::none());
  ASSERT_TRUE(data);
  // The target is a folder descriptor plus a name within it, so the entry leaves the staged folder
  // as "0" and arrives in Data as "file.bin".
  ASSERT_TRUE(staged->commit_to(data->descriptor(), "file.bin"));
  EXPECT_EQ(read(m_game / "Data/file.bin"), "entry");
}

TEST_P(RootedFolderTest, KeptOwnFilesMustBeRegular) {
  ASSERT_TRUE(root().own_folder(".patch_tmp"));
  plant_link(m_outside / "victim", ".patch_tmp/1.0.zip");
  // Opening a pipe can block until its other end is opened, so a mistake here may show as a
  // hanging test, not as a failed check.
  ASSERT_EQ(::mkfifo((m_game / ".patch_tmp/2.0.zip").c_str(), 0600), 0);
  for (const char* name : {".patch_tmp/1.0.zip", ".patch_tmp/2.0.zip"}) {
    auto kept = root().open_own_file(name, OwnFileOpen::Kept);
    ASSERT_FALSE(kept) << name;
  }
  plant_link(m_outside, "lnk");
  // The victim behind the link is a regular file, so the folder link on the way is the sole ground
  // for refusal.
  EXPECT_FALSE(root().open_own_file("lnk/victim", OwnFileOpen::Kept));
}

// Game paths pass through a folder link only where the rule allows it (the
// manifest names it); the last component is replaced, never followed.
TEST_P(RootedFolderTest, GamePathsFollowOnlyAllowedLinks) {
  plant_link(m_outside, "lnk");
  const LinkRule listed =
      LinkRule::allow([](std::string_view prefix) { return prefix == "Moved"; });
  // The second rule allows a link, but not this one: "lnk" is not "Moved", so both rules must
  // refuse alike.
  for (const LinkRule& rule : {LinkRule::none(), listed}) {
    auto refused = root().create_temporary("lnk/victim", "tolmo-extract", rule);
    ASSERT_FALSE(refused);
    // The message names the link that stopped the walk, not the file that was asked for.
    EXPECT_EQ(refused.error(), (m_game / "lnk").string() +
                                   " is a symbolic link, which the launcher does not follow");
    EXPECT_FALSE(root().make_folders("lnk/new", rule));
    EXPECT_FALSE(root().open_for_read("lnk/victim", rule));
  }

  // A game folder moved elsewhere and linked back is used.
  const fs::path moved = m_dir / "moved";
  // Lies beside the outside folder, not in it, so writing through the allowed link leaves the
  // snapshot intact.
  fs::create_directories(moved / "inner");
  plant_link(moved, "Moved");
  auto folder = root().make_folders("Moved/inner/deeper", listed);
  ASSERT_TRUE(folder) << folder.error();
  auto file = root().create_temporary("Moved/inner/deeper/a.bin", "tolmo-extract", listed);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(std::string_view("game")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(moved / "inner/deeper/a.bin"), "game");
  EXPECT_TRUE(root().open_for_read("Moved/inner/deeper/a.bin", listed));
  // Links inside it are held to the rule by their own path.
  fs::create_symlink(m_outside, moved / "inner" / "out");
  // The rule tests for equality with "Moved", so allowing that link does not extend to
  // "Moved/inner/out" beneath it.
  EXPECT_FALSE(root().create_temporary("Moved/inner/out/victim", "tolmo-extract", listed));

  // A link at a file's own name is replaced by the rename.
  plant_link(m_outside / "victim", "notes.txt");
  auto notes = root().create_temporary("notes.txt", "tolmo-extract", LinkRule::none());
  ASSERT_TRUE(notes);
  ASSERT_TRUE(notes->write(std::string_view("new")));
  ASSERT_TRUE(notes->commit());
  EXPECT_TRUE(is_real_file("notes.txt"));
}

TEST_P(RootedFolderTest, ReadsOpenRegularFilesOnly) {
  write(m_game / "game.bin", "bytes");
  fs::create_directories(m_game / "Data");
  write(m_game / "Data/level.dat", "level");
  ASSERT_EQ(::mkfifo((m_game / "pipe").c_str(), 0600), 0);
  plant_link(m_outside / "victim", "link.bin");
  plant_link(m_outside, "lnk");
  const std::string not_regular = " is not a regular file";
  struct Case {
    std::string path;
    std::string error;  // empty: opens
  };
  // Single dots and doubled slashes are tolerated, while a path that climbs out is refused even
  // when it starts in a real folder. A link as the last component is reported as not regular; a
  // link on the way is reported as a link, by its own path.
  const Case cases[] = {
      {"game.bin", ""},
      {"./Data//level.dat", ""},
      {"pipe", (m_game / "pipe").string() + not_regular},
      {"Data", (m_game / "Data").string() + not_regular},
      {"link.bin", (m_game / "link.bin").string() + not_regular},
      {"lnk/victim",
       (m_game / "lnk").string() + " is a symbolic link, which the launcher does not follow"},
      {"missing", "No such file or directory (os error 2)"},
      {"game.bin/x", "Not a directory (os error 20)"},
      {"../outside/victim",
       "The path \"../outside/victim\" does not lie within " + m_game.string()},
      {"Data/../../outside/victim",
       "The path \"Data/../../outside/victim\" does not lie within " + m_game.string()},
      {m_outside.string() + "/victim",
       "The path \"" + m_outside.string() + "/victim\" does not lie within " + m_game.string()},
  };
  for (const Case& c : cases) {
    auto opened = root().open_for_read(c.path, LinkRule::none());
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.path << ": " << opened.error();
      // The caller must get a descriptor in blocking mode, whatever flags the opening itself used.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
    } else {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error(), c.error) << c.path;
    }
  }
  // The limit is inclusive: the five bytes pass with a limit of 5, and with 4 the read fails
  // instead of returning a shortened text.
  auto read_whole = root().read_file("game.bin", 5, LinkRule::none());
  ASSERT_TRUE(read_whole);
  EXPECT_EQ(*read_whole, "bytes");
  auto too_large = root().read_file("game.bin", 4, LinkRule::none());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), (m_game / "game.bin").string() + " is larger than 4 bytes");
}

TEST_P(RootedFolderTest, RemovalsNeverEnterALink) {
  // A tree of the launcher's own with links to outside inside it.
  fs::create_directories(m_game / ".patch_tmp/repair/deep");
  write(m_game / ".patch_tmp/repair/deep/entry-1", "part");
  plant_link(m_outside, ".patch_tmp/repair/deep/dir-link");
  plant_link(m_outside / "victim", ".patch_tmp/repair/file-link");
  ASSERT_TRUE(root().remove_tree(".patch_tmp/repair"));
  EXPECT_FALSE(fs::exists(m_game / ".patch_tmp/repair"));
  EXPECT_TRUE(is_real_folder(".patch_tmp"));

  // With the folder itself a link: the link goes, or nothing is reached
  // beneath it.
  fs::remove_all(m_game / ".patch_tmp");
  plant_link(m_outside, ".patch_tmp");
  // The outside folder really holds "repair" and "victim", so following the link in this call or
  // the next would delete them and fail the snapshot.
  EXPECT_TRUE(root().remove_tree(".patch_tmp/repair"));
  EXPECT_TRUE(root().unlink(".patch_tmp/victim"));
  EXPECT_TRUE(root().remove_tree(".patch_tmp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_game / ".patch_tmp")));

  plant_link(m_outside / "victim", "1.0.zip");
  EXPECT_TRUE(root().unlink("1.0.zip"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_game / "1.0.zip")));
  // Removing what is not there counts as success, even below a missing folder. An empty path,
  // which would name the game folder itself, and a path leading out of it are errors.
  EXPECT_TRUE(root().unlink("absent"));
  EXPECT_TRUE(root().remove_tree("absent/deeper"));
  EXPECT_FALSE(root().remove_tree(""));
  EXPECT_FALSE(root().unlink("../outside/victim"));
}

TEST_P(RootedFolderTest, RenamesStayWithinTheFolder) {
  ASSERT_TRUE(root().own_folder(".patch_tmp/1.0.staged"));
  write(m_game / ".patch_tmp/1.0.staged/0", "entry");
  plant_link(m_outside, "lnk");
  // A refused rename must leave its source in place: the same entry is renamed successfully
  // further down.
  auto refused = root().rename(".patch_tmp/1.0.staged/0", "lnk/0", LinkRule::none());
  EXPECT_FALSE(refused);
  // The source is the launcher's own: never reached through a link.
  plant_link(m_outside, ".patch_tmp/elsewhere");
  // The outside folder has a file "0", so a source reached through the link would be moved out of
  // there.
  EXPECT_FALSE(root().rename(".patch_tmp/elsewhere/0", "taken", LinkRule::none()));
  fs::create_directories(m_game / "Data");
  ASSERT_TRUE(root().rename(".patch_tmp/1.0.staged/0", "Data/0", LinkRule::none()));
  EXPECT_EQ(read(m_game / "Data/0"), "entry");
}

TEST_P(RootedFolderTest, StatusLooksWithoutFollowing) {
  write(m_game / "game.bin", "bytes");
  plant_link(m_outside / "victim", "link.bin");
  plant_link(m_outside, "lnk");
  auto file = root().status("game.bin", LinkRule::none());
  // The result has two layers: an error, or an optional that is empty when nothing has that name.
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE(S_ISREG((*file)->st_mode));
  EXPECT_EQ((*file)->st_size, 5);
  auto link = root().status("link.bin", LinkRule::none());
  ASSERT_TRUE(link && *link);
  EXPECT_TRUE(S_ISLNK((*link)->st_mode));
  // A missing parent folder also counts as plain absence, not as an error.
  auto missing = root().status("absent/x", LinkRule::none());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A link as the last component is described, as above, but a link on the way is an error.
  EXPECT_FALSE(root().status("lnk/victim", LinkRule::none()));
}

// Closed files waiting to be put in place (staged entries, thousands of
// them) hold no descriptor each: those of one folder share its own.
TEST_P(RootedFolderTest, ClosedFilesOfOneFolderShareItsDescriptor) {
  // The iterator's own descriptor is listed too, but equally in both counts, so it cancels out in
  // the difference.
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto staged = root().own_folder(".patch_tmp/1.0.staged");
  ASSERT_TRUE(staged);
  // Taken with the staged folder already open, so its descriptor belongs to the baseline.
  const auto before = open_descriptors();
  std::vector<OutputFile> files;
  for (int i = 0; i < 200; ++i) {
    // Covers both ways of making a file. The hundred even ones all aim at the one name "entry", so
    // their temporaries must exist side by side.
    auto file = i % 2 ? staged->replace_own_file(std::to_string(i))
                      : staged->create_temporary("entry", "tolmo-extract", LinkRule::none());
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->close());
    // Keeps the closed, uncommitted files alive until the count; destroyed earlier, they would
    // prove nothing.
    files.push_back(std::move(*file));
  }
  // One descriptor per file would add 200, so a margin of 2 still tells sharing from holding.
  EXPECT_LE(open_descriptors() - before, 2);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootedFolderTest,
                         ::testing::Values(Resolver::Best, Resolver::Walk), [](const auto& info) {
                           // Puts the resolver into the test name in place of an index, so a
                           // failure shows which one broke.
                           return info.param == Resolver::Best ? std::string("Best")
                                                               : std::string("Walk");
                         });

TEST(RootedFolder, PlainRelativePaths) {
  // Dots within a name are fine: "..a" and "a..b" are ordinary components, and just a component
  // that is exactly ".." climbs.
  for (const char* path : {"a", "a/b.txt", "Tolmo.app/Contents/MacOS/Tolmo", "..a", "a..b"}) {
    EXPECT_TRUE(is_plain_relative_path(path)) << path;
  }
  // Stricter than open_for_read, which accepts "./Data//level.dat": here a dot component, a
  // doubled slash or a trailing slash is enough to fail.
  for (const char* path : {"", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b", "../outside"}) {
    EXPECT_FALSE(is_plain_relative_path(path)) << path;
  }
  // The explicit length keeps the NUL in the view. Built from the bare literal it would end at the
  // NUL and hold just "a", which is accepted.
  EXPECT_FALSE(is_plain_relative_path(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tolmo::platform
