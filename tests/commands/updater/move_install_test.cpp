// SPDX-License-Identifier: MIT
// Moving an install folder: one rename on one file system; across file
// systems (a tmpfs mounted for the test, or a copy forced on one file
// system where mounting is not allowed) copy, read back, switch, delete.
// Kills are stood for by ending a forked child at a chosen moment.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <mutex>
#include <optional>

#include "../../support/updater/updater_test_support.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/move/move_install.h"
#include "commands/updater/record/install_record.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace {

using test::mode_of;
using test::read_file;
using test::RecordingSink;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

std::uint32_t crc_of(const std::string& text) {
  return zip::crc32_update(
      0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A game as a download leaves it, with what a player and the game add: the
// bundle (an executable, a link inside it), the version, manifest, marker
// and record, a save file only its owner reads, an empty folder and a link
// to the bundle.
void make_game(const fs::path& dir) {
  const std::vector<std::pair<std::string, std::string>> game_files = {
      {"Tolmo.app/Contents/MacOS/Tolmo", "#!/bin/sh\necho tolmo\n"},
      {"Tolmo.app/Contents/Resources/data.pak", std::string(300000, 'x') + "end"},
      {"manifest.txt", "Tolmo.app/Contents/MacOS/Tolmo\nTolmo.app/Contents/Resources/data.pak\n"},
  };
  InstallRecord record;
  record.complete = true;
  record.archives = {{"1.0", ArchiveKind::Base}};
  for (const auto& [path, content] : game_files) {
    write_file(dir / path, content);
    record.files.push_back({.path = path, .size = content.size(), .crc32 = crc_of(content)});
  }
  std::sort(record.files.begin(), record.files.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
  fs::permissions(dir / "Tolmo.app/Contents/MacOS/Tolmo", fs::perms(0755));
  fs::create_directory_symlink("MacOS", dir / "Tolmo.app/Contents/Binaries");
  write_file(dir / "version.txt", "1.0");
  ASSERT_TRUE(claim_install_dir(dir));
  ASSERT_TRUE(write_install_record(dir, record));
  write_file(dir / "saves/slot1.sav", "the player's progress");
  fs::permissions(dir / "saves/slot1.sav", fs::perms(0600));
  fs::permissions(dir / "saves", fs::perms(0750));
  fs::create_directories(dir / "mods");
  fs::create_directory_symlink("Tolmo.app", dir / "current");
}

// Folder modes, which snapshot_tree() leaves out.
std::map<std::string, unsigned> folder_modes(const fs::path& root) {
  std::map<std::string, unsigned> modes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && !it->is_symlink()) {
      modes[fs::relative(it->path(), root).string()] = mode_of(it->path());
    }
  }
  return modes;
}

// A tmpfs of its own (another file system than the scratch folder's), or
// none where this process may not mount one.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& at, const std::string& options = "size=64m") : m_path(at) {
    fs::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  bool m_mounted = false;
};

// What a file system says it has free: a fixed figure.
FreeSpaceReading free_space_of(std::uint64_t bytes) {
  return [bytes](const fs::path&) -> Result<FreeSpace> { return FreeSpace{bytes, 4096}; };
}

// "ok" or the failure's text, for readable comparisons.
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error(); }

std::vector<std::string> phases_of(const RecordingSink& sink) {
  std::vector<std::string> phases;
  for (const auto& event : sink.events()) {
    EXPECT_EQ(event.name, "move_progress");
    std::string phase = event.payload["phase"].get<std::string>();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  return phases;
}

class MoveInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_game(from());
    m_before = snapshot_tree(from());
    m_modes = folder_modes(from());
  }

  fs::path from() const { return m_scratch.path() / "games" / "Tolmo"; }

  // Where a move across file systems goes: a tmpfs when one can be mounted,
  // else a folder of this file system with the copy forced.
  struct Target {
    fs::path root;
    MoveOptions options;
  };
  Target other_file_system() {
    m_tmpfs.emplace(m_scratch.path() / "disk");
    Target target{m_tmpfs->path(), {}};
    if (!m_tmpfs->mounted()) target.options.method = MoveMethod::AlwaysCopy;
    return target;
  }

  void expect_game_whole_at(const fs::path& dir) {
    EXPECT_EQ(snapshot_tree(dir), m_before);
    EXPECT_EQ(folder_modes(dir), m_modes);
  }

  // Root reads and writes everything: where the test runs as root, moves that
  // meet permissions run as nobody, on a scratch folder handed to nobody.
  void hand_scratch_to_an_unprivileged_user() {
    if (!m_root) return;
    for (auto it = fs::recursive_directory_iterator(m_scratch.path());
         it != fs::recursive_directory_iterator(); ++it) {
      ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(m_scratch.path().c_str(), 65534, 65534), 0);
  }

  // The outcome of a move from from() run in a child process, as nobody
  // where the test runs as root.
  std::string outcome_unprivileged(const fs::path& to, const MoveOptions& options) {
    const fs::path outcome_file = m_scratch.path() / "outcome";
    RecordingSink events;
    EXPECT_EXIT(
        {
          if (m_root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                         ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(3);
          }
          write_file(outcome_file, outcome(move_install(events, from(), to, options)));
          ::_exit(1);
        },
        ::testing::ExitedWithCode(1), "");
    return read_file(outcome_file);
  }

  const bool m_root = ::geteuid() == 0;
  TempDir m_scratch;
  std::optional<Tmpfs> m_tmpfs;
  Tree m_before;
  std::map<std::string, unsigned> m_modes;
  RecordingSink m_events;
};

TEST_F(MoveInstallTest, OnOneFileSystemRenamesTheFolderIntoAParentItMakes) {
  struct stat before {};
  ASSERT_EQ(::stat((from() / "Tolmo.app/Contents/Resources/data.pak").c_str(), &before), 0);
  const fs::path to = m_scratch.path() / "elsewhere" / "deep" / "Tolmo";

  ASSERT_EQ(outcome(move_install(m_events, from(), to)), "ok");

  expect_game_whole_at(to);
  EXPECT_FALSE(fs::exists(from()));
  struct stat after {};
  ASSERT_EQ(::stat((to / "Tolmo.app/Contents/Resources/data.pak").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "renamed, not copied";
  EXPECT_EQ(phases_of(m_events), std::vector<std::string>{"done"});
}

TEST_F(MoveInstallTest, OnOneFileSystemRenamesOntoAnEmptyFolder) {
  const fs::path to = m_scratch.path() / "empty";
  fs::create_directories(to);
  ASSERT_EQ(outcome(move_install(m_events, from(), to.string() + "/")), "ok");
  expect_game_whole_at(to);
  EXPECT_FALSE(fs::exists(from()));
}

TEST_F(MoveInstallTest, AcrossFileSystemsCopiesEveryEntryThenDeletesTheSource) {
  Target target = other_file_system();
  const fs::path to = target.root / "new" / "Tolmo";

  ASSERT_EQ(outcome(move_install(m_events, from(), to, target.options)), "ok");

  // Links stay links, modes and the player's files come along, the record
  // and the marker too.
  expect_game_whole_at(to);
  EXPECT_TRUE(fs::is_symlink(to / "current"));
  EXPECT_TRUE(fs::is_symlink(to / "Tolmo.app/Contents/Binaries"));
  EXPECT_FALSE(fs::exists(from())) << "every entry was proven, so the folder went too";
  EXPECT_FALSE(fs::exists(to / kMoveNoteName));
  EXPECT_FALSE(fs::exists(target.root / "new" / ".Tolmo.tolmo-move"));
  EXPECT_EQ(phases_of(m_events), (std::vector<std::string>{"copying", "verifying", "done"}));
  const Json last_copying = [&] {
    Json last;
    for (const auto& event : m_events.events()) {
      if (event.payload["phase"] == "copying") last = event.payload;
    }
    return last;
  }();
  std::uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file() && !it->is_symlink()) bytes += it->file_size();
  }
  EXPECT_EQ(last_copying["progress"], bytes);
  EXPECT_EQ(last_copying["total"], bytes);
}

TEST_F(MoveInstallTest, AFileDamagedBeforeTheMoveIsCopiedAsItIs) {
  // The record no longer matches the file: the copy is proven against the
  // source instead, and the damage moves along for a repair to find.
  write_file(from() / "Tolmo.app/Contents/MacOS/Tolmo", "#!/bin/sh\necho t0lmo\n");
  m_before = snapshot_tree(from());
  Target target = other_file_system();
  ASSERT_EQ(outcome(move_install(m_events, from(), target.root / "Tolmo", target.options)), "ok");
  expect_game_whole_at(target.root / "Tolmo");
  EXPECT_FALSE(fs::exists(from()));
}

TEST_F(MoveInstallTest, RefusesWithAClearTextAndLeavesTheGameWhereItIs) {
  const fs::path games = m_scratch.path() / "games";
  write_file(m_scratch.path() / "Documents/letter.txt", "dear");
  fs::create_directories(m_scratch.path() / "other/Tolmo.app");
  write_file(m_scratch.path() / "other/version.txt", "0.9");
  write_file(m_scratch.path() / "no-game/notes.txt", "");
  write_file(m_scratch.path() / "a-file", "");
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the same folder", from(), games / "x" / ".." / "Tolmo", already_there_text(from())},
      {"into itself", from(), from() / "sub", target_inside_source_text(from(), from() / "sub")},
      {"into its parent", from(), games, source_inside_target_text(from(), games)},
      {"nothing to move", m_scratch.path() / "no-game", m_scratch.path() / "new",
       no_game_text(m_scratch.path() / "no-game")},
      {"no source at all", m_scratch.path() / "missing", m_scratch.path() / "new",
       no_game_text(m_scratch.path() / "missing")},
      {"a folder of the player's", from(), m_scratch.path() / "Documents",
       foreign_install_dir_text(m_scratch.path() / "Documents")},
      {"a file in the way", from(), m_scratch.path() / "a-file",
       foreign_install_dir_text(m_scratch.path() / "a-file")},
      {"another installation", from(), m_scratch.path() / "other",
       holds_installation_text(m_scratch.path() / "other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(move_install(m_events, c.from, c.to)), c.text);
    expect_game_whole_at(from());
  }
  EXPECT_FALSE(fs::exists(m_scratch.path() / "new")) << "a refused move leaves no folder it made";
  EXPECT_EQ(snapshot_tree(m_scratch.path() / "Documents"), (Tree{{"letter.txt", "f 0644 dear"}}));
}

TEST_F(MoveInstallTest, RefusesWhileEitherFolderIsLocked) {
  const fs::path to = m_scratch.path() / "new";
  fs::create_directories(to);
  for (const fs::path& locked : {from(), to}) {
    SCOPED_TRACE(locked);
    Result<InstallLock> lock = InstallLock::acquire(locked);
    ASSERT_TRUE(lock);
    EXPECT_EQ(outcome(move_install(m_events, from(), to)), InstallLock::kBusyText);
    expect_game_whole_at(from());
  }
}

TEST_F(MoveInstallTest, RefusesATargetItMayNotWrite) {
  Tmpfs read_only(m_scratch.path() / "ro", "size=1m,mode=0755");
  if (!read_only.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(::mount(nullptr, read_only.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  const fs::path to = read_only.path() / "Tolmo";
  EXPECT_EQ(outcome(move_install(m_events, from(), to)),
            not_writable_text(to, "Read-only file system (os error 30)"));
  expect_game_whole_at(from());
}

TEST_F(MoveInstallTest, ATargetTooSmallIsRefusedBeforeAnythingIsCopied) {
  Target target = other_file_system();
  target.options.free_space = free_space_of(200000);
  const fs::path to = target.root / "Tolmo";
  EXPECT_EQ(
      outcome(move_install(m_events, from(), to, target.options)),
      "Not enough disk space to move the game: 360.5 kB needed, 200.0 kB free in " + to.string());
  EXPECT_TRUE(m_events.events().empty());
  expect_game_whole_at(from());
  EXPECT_FALSE(fs::exists(to));
}

TEST_F(MoveInstallTest, ATargetThatFillsUpHalfWayFailsAndKeepsTheGame) {
  Tmpfs small(m_scratch.path() / "small", "size=128k");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  MoveOptions options;
  options.free_space = free_space_of(1ull << 40);  // as a disk that others fill meanwhile
  const fs::path to = small.path() / "Tolmo";
  Result<void> moved = move_install(m_events, from(), to, options);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("No space left on device (os error 28)"), std::string::npos)
      << moved.error();
  EXPECT_EQ(moved.error().rfind("Could not copy \"" + from().string() + "/", 0), 0u)
      << moved.error();
  expect_game_whole_at(from());
  EXPECT_TRUE(fs::is_empty(small.path())) << "no working folder, no target left";
}

TEST_F(MoveInstallTest, AWorkingFolderLeftWithReadOnlyFoldersIsRemoved) {
  // As a move killed after giving the copied folders their modes leaves it.
  const fs::path left = m_scratch.path() / ".new.tolmo-move";
  write_file(left / "Tolmo.app/Contents/data.pak", "half");
  fs::permissions(left / "Tolmo.app/Contents", fs::perms(0555));
  fs::permissions(left, fs::perms(0500));
  hand_scratch_to_an_unprivileged_user();
  MoveOptions options;
  options.method = MoveMethod::AlwaysCopy;
  EXPECT_EQ(outcome_unprivileged(m_scratch.path() / "new", options), "ok");
  expect_game_whole_at(m_scratch.path() / "new");
  EXPECT_FALSE(fs::exists(left));
}

// Files the launcher may not read, and entries it cannot copy, are named
// and end the move before the switch. Run as an unprivileged user in a
// child, since the test may run as root, who reads everything.
TEST_F(MoveInstallTest, AnEntryItCannotCopyIsReportedAndTheGameStays) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> undo;
    std::string text;
  };
  const fs::path save = from() / "saves/slot1.sav";
  const fs::path pipe = from() / "saves/game.pipe";
  const std::vector<Case> cases = {
      {"a file only another user reads", [&] { ASSERT_EQ(::chown(save.c_str(), 0, 0), 0); }, [&] {},
       "Cannot move the game: the launcher cannot read \"" + save.string() +
           "\" (Permission denied (os error 13))"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0); },
       [&] { fs::remove(pipe); },
       "Cannot move the game: \"" + pipe.string() + "\" is not a file, a folder or a link"},
  };
  hand_scratch_to_an_unprivileged_user();
  const fs::path to = m_scratch.path() / "new";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!m_root && std::string_view(c.name).starts_with("a file only")) continue;
    c.prepare();
    MoveOptions options;
    options.method = MoveMethod::AlwaysCopy;
    EXPECT_EQ(outcome_unprivileged(to, options), c.text);
    c.undo();
    expect_game_whole_at(from());
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(m_scratch.path() / ".new.tolmo-move"));
  }
}

TEST_F(MoveInstallTest, FilesThatChangeOrAppearDuringTheMoveStayInTheSource) {
  Target target = other_file_system();
  const fs::path to = target.root / "Tolmo";
  // After the switch and before the deletion: the game writes its save and
  // a new log.
  target.options.after_switch = [&] {
    write_file(from() / "saves/slot1.sav", "newer progress");
    write_file(from() / "logs/today.log", "started");
  };
  ASSERT_EQ(outcome(move_install(m_events, from(), to, target.options)), "ok");
  expect_game_whole_at(to);
  EXPECT_EQ(snapshot_tree(from()), (Tree{{"logs", "d"},
                                         {"logs/today.log", "f 0644 started"},
                                         {"saves", "d"},
                                         {"saves/slot1.sav", "f 0600 newer progress"}}));
}

TEST_F(MoveInstallTest, AFileWrittenAfterItsCopyStaysInTheSource) {
  Target target = other_file_system();
  const fs::path to = target.root / "Tolmo";
  const fs::path copied_save = target.root / ".Tolmo.tolmo-move" / "saves/slot1.sav";
  const std::string saved = read_file(from() / "saves/slot1.sav");
  // Once the save is copied, while other files still are: the game saves.
  std::mutex mutex;
  bool written = false;
  target.options.after_copied_file = [&] {
    std::lock_guard lock(mutex);
    std::error_code missing;
    if (written || fs::file_size(copied_save, missing) != saved.size()) return;
    write_file(from() / "saves/slot1.sav", "newer progress");
    written = true;
  };
  ASSERT_EQ(outcome(move_install(m_events, from(), to, target.options)), "ok");
  ASSERT_TRUE(written);
  expect_game_whole_at(to);
  EXPECT_EQ(snapshot_tree(from()),
            (Tree{{"saves", "d"}, {"saves/slot1.sav", "f 0600 newer progress"}}));
}

// A move killed at a moment of its copy or its deletion, then run again.
class MoveKillTest : public MoveInstallTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MoveKillTest, AKilledMoveLeavesOneWholeGameAndARerunFinishesIt) {
  Target target = other_file_system();
  const fs::path to = target.root / "new" / "Tolmo";
  const std::string moment = GetParam();
  MoveOptions killed = target.options;
  // Ended like a kill: no destructor, no clean-up runs.
  std::atomic<int> count{0};
  auto kill_at = [&count](int n) {
    return [&count, n] {
      if (++count == n) ::_exit(9);
    };
  };
  if (moment == "copy") killed.after_copied_file = kill_at(3);
  if (moment == "switch") killed.after_switch = kill_at(1);
  if (moment == "deletion") killed.after_deleted_file = kill_at(2);
  EXPECT_EXIT((void)move_install(m_events, from(), to, killed), ::testing::ExitedWithCode(9), "");

  if (moment == "copy") {
    expect_game_whole_at(from());
    EXPECT_TRUE(fs::exists(target.root / "new" / ".Tolmo.tolmo-move"));
  } else {
    Tree at_target = snapshot_tree(to);
    ASSERT_EQ(at_target.erase(kMoveNoteName), 1u);
    EXPECT_EQ(at_target, m_before);
    if (moment == "switch") expect_game_whole_at(from());
    if (moment == "deletion") {
      EXPECT_LT(snapshot_tree(from()).size(), m_before.size());
    }
  }

  RecordingSink rerun_events;
  ASSERT_EQ(outcome(move_install(rerun_events, from(), to, target.options)), "ok");
  expect_game_whole_at(to);
  EXPECT_FALSE(fs::exists(from()));
  EXPECT_FALSE(fs::exists(target.root / "new" / ".Tolmo.tolmo-move"));
  EXPECT_EQ(phases_of(rerun_events).back(), "done");
}

INSTANTIATE_TEST_SUITE_P(Moments, MoveKillTest, ::testing::Values("copy", "switch", "deletion"));

TEST_F(MoveInstallTest, ARerunAfterTheSwitchKeepsWhatDiffersAtTheTarget) {
  Target target = other_file_system();
  const fs::path to = target.root / "Tolmo";
  MoveOptions killed = target.options;
  killed.after_switch = [] { ::_exit(9); };
  EXPECT_EXIT((void)move_install(m_events, from(), to, killed), ::testing::ExitedWithCode(9), "");
  // Played from the old folder in between: the save moved on there.
  write_file(from() / "saves/slot1.sav", "played on");
  ASSERT_EQ(outcome(move_install(m_events, from(), to, target.options)), "ok");
  EXPECT_EQ(snapshot_tree(from()), (Tree{{"saves", "d"}, {"saves/slot1.sav", "f 0600 played on"}}));
  expect_game_whole_at(to);
}

}  // namespace
}  // namespace tolmo::updater
