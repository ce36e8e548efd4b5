// SPDX-License-Identifier: MIT
#include "commands/updater/move/move_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
#include "base/utf8.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/move/move_progress.h"
#include "commands/updater/move/tree_copy.h"
#include "commands/updater/record/install_record.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Progress events per phase, at most: enough for a smooth bar.
constexpr std::uint64_t kProgressSteps = 200;

// For messages only, since a path may hold bytes that are not valid UTF-8 and the conversion is
// lossy. Anything compared or reopened later, such as the note, must use the native bytes.
std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

// Byte counts from several threads, sent as events of one phase in
// increasing order, at most kProgressSteps of them.
class ByteProgress {
 public:
  // The step is at least 1, so add() never divides by zero. A total of 1000 bytes gives a step of
  // 1000 / 200 = 5. The first event, with nothing done, is sent before any worker can call add().
  ByteProgress(bridge::EventSink& events, MovePhase phase, std::uint64_t total)
      : m_events(events),
        m_phase(phase),
        m_total(total),
        m_step(std::max<std::uint64_t>(1, total / kProgressSteps)) {
    send(0);
  }

  // Sends an event only when the count enters a new step, or reaches the total exactly. With a
  // step of 5, going from 3 to 7 moves from step 0 to step 1 and sends; going from 7 to 9 stays in
  // step 1 and returns without taking the mutex.
  void add(std::uint64_t bytes) {
    const std::uint64_t before = m_done.fetch_add(bytes, std::memory_order_relaxed);
    const std::uint64_t done = before + bytes;
    if (done / m_step == before / m_step && done != m_total) return;
    std::lock_guard lock(m_mutex);
    // A thread with a lower count may get the mutex after one with a higher count. Its event is
    // dropped, as the bar would otherwise jump back.
    if (done <= m_reported) return;
    m_reported = done;
    send(done);
  }

  BytesDone sink() {
    return [this](std::uint64_t bytes) { add(bytes); };
  }

 private:
  // The count is capped at the total because a file that grew after it was listed can bring in
  // more bytes than were planned.
  void send(std::uint64_t done) {
    const std::string of =
        human_size(std::min(done, m_total)) + " of " + human_size(m_total, Rounding::Up);
    emit_move_progress(
        m_events, m_phase, std::min(done, m_total), m_total,
        (m_phase == MovePhase::Copying ? "Copying the game\u2026 " : "Checking the copy\u2026 ") +
            of);
  }

  bridge::EventSink& m_events;
  const MovePhase m_phase;
  const std::uint64_t m_total;
  const std::uint64_t m_step;
  std::atomic<std::uint64_t> m_done{0};
  std::mutex m_mutex;
  std::uint64_t m_reported = 0;
};

// An absolute path without "." or ".." components or a trailing "/".
fs::path normal_absolute(const fs::path& path) {
  std::error_code ignored;
  fs::path out = fs::absolute(path, ignored).lexically_normal();
  // After normalising, "/games/tolmo/" still ends in an empty file name, and its parent path is
  // "/games/tolmo". The root "/" has no relative part and is left alone.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The path with every existing component's links resolved.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  // If the links cannot be resolved, the path is used as given, so the comparisons in
  // move_install() then work on its text alone.
  return error ? path : normal_absolute(out);
}

// Compares whole components, not characters: "/games/tolmo2" is not within "/games/tolmo", while
// "/games/tolmo/data" is. Equal paths give false, because inner must have at least one component
// left over.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end() && inner_at != inner.end();
}

Result<struct stat> stat_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Err(last_system_error_text());
  return info;
}

// Both folders' locks, the lower (device, inode) first.
struct HeldLocks {
  std::optional<InstallLock> first;
  std::optional<InstallLock> second;
};

// The order makes two opposite moves of the same pair compete for the same first folder, so one of
// them gets both. Taken in argument order, each could hold one folder and both would be refused.
// If the second lock is refused, the first is released as the local holder is destroyed.
Result<HeldLocks> lock_both(const fs::path& a, const fs::path& b) {
  TRY_ASSIGN(struct stat a_info, stat_of(a));
  TRY_ASSIGN(struct stat b_info, stat_of(b));
  const bool a_first =
      std::make_pair(a_info.st_dev, a_info.st_ino) < std::make_pair(b_info.st_dev, b_info.st_ino);
  HeldLocks locks;
  TRY_ASSIGN(InstallLock first, InstallLock::acquire(a_first ? a : b));
  locks.first.emplace(std::move(first));
  TRY_ASSIGN(InstallLock second, InstallLock::acquire(a_first ? b : a));
  locks.second.emplace(std::move(second));
  return locks;
}

enum class FolderContent { Empty, Installation, OtherFiles };

// One entry besides "." and ".." is enough to tell that the folder is not empty. It then counts as
// an installation if it has a readable version or the launcher's marker, even when the marker is a
// link that leads nowhere.
Result<FolderContent> content_of(const fs::path& dir_path) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return Err(last_system_error_text());
  FolderContent content = FolderContent::Empty;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    content = FolderContent::OtherFiles;
    break;
  }
  // readdir() returns null both at the end and on failure, and only errno tells them apart. It was
  // cleared before the loop and must be saved before closedir() can change it.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return Err(system_error_text(error));
  struct stat ignored {};
  if (content == FolderContent::OtherFiles &&
      (!read_installed_version(dir_path).empty() ||
       ::lstat((dir_path / kInstallMarkerName).c_str(), &ignored) == 0)) {
    content = FolderContent::Installation;
  }
  return content;
}

// syncfs() flushes everything on the file system that holds the folder, including the contents of
// files below it. fsync() flushes the folder itself, which is enough after an entry in it was
// renamed or removed.
Result<void> sync_folder(const fs::path& path, bool whole_file_system) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  const int synced = whole_file_system ? ::syncfs(fd) : ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return Err(system_error_text(error));
  return {};
}

// The source the note at `to` names, if there is one.
std::optional<std::string> read_note(const fs::path& to) {
  Result<std::string> text = read_file(to / kMoveNoteName);
  if (!text) return std::nullopt;
  return *text;
}

// Writes the source path as raw bytes with no line end, because move_install() compares the whole
// text of the note with the resolved source path.
Result<void> write_note(const fs::path& folder, const fs::path& source) {
  TRY_ASSIGN(OutputFile note, OutputFile::create_in_place(folder / kMoveNoteName));
  TRY(note.write(std::string_view(source.native())));
  TRY(note.sync());
  return note.commit();
}

// list_folder() fills in a size for regular files only. The sum stops at the largest value instead
// of wrapping round.
std::uint64_t bytes_of(const std::vector<TreeEntry>& entries) {
  std::uint64_t total = 0;
  for (const TreeEntry& entry : entries) total = saturating_add(total, entry.size);
  return total;
}

// What the tree takes on a file system of `block`-sized blocks.
std::uint64_t space_needed(const std::vector<TreeEntry>& entries, std::uint64_t block) {
  std::uint64_t needed = 0;
  for (const TreeEntry& entry : entries) {
    // Folders and links are counted as one block each. With 4096-byte blocks a file of 5000 bytes
    // needs 2 blocks, 8192 bytes, and an empty file needs none. The block size must not be zero;
    // copy_across() raises it to at least 1.
    std::uint64_t size = entry.kind == TreeEntry::Kind::File ? entry.size : block;
    std::uint64_t blocks = size / block + (size % block != 0 ? 1 : 0);
    needed = saturating_add(needed, blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block);
  }
  return needed;
}

// Gives the owner every right on each folder of a tree of ours, so that all
// of it can be removed whatever modes its folders were copied with.
void make_removable(const fs::path& dir) {
  std::error_code ignored;
  // The rights must be added before the folder is read, since a folder copied without read or
  // search permission could not be listed. Links to folders are passed over below, so no mode
  // outside the tree is changed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) make_removable(entry.path());
  }
}

// A path that lstat() cannot find counts as already removed, so this can be called before the
// first copy as well as after a failed one. A link at this path is removed as a link and its
// target is left alone.
Result<void> remove_working_folder(const fs::path& working) {
  struct stat info {};
  if (::lstat(working.c_str(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) make_removable(working);
  std::error_code error;
  fs::remove_all(working, error);
  if (error) return Err(system_error_text(error));
  return {};
}

// For "/games/tolmo" this gives "/games/.tolmo.tolmo-move". The name depends on the target alone,
// so a later move to the same target finds what an earlier one left. It lies beside the target so
// that the finished copy can be put in place by a rename.
fs::path working_folder_for(const fs::path& to) {
  std::string name = ".";
  name += to.filename().native();
  name += ".tolmo-move";
  return to.parent_path() / name;
}

std::string done_text(const fs::path& to) { return "The game is now in " + shown(to); }

// Deletes from the source what the copy at the target proves, after the switch.
void delete_moved(const fs::path& from, const fs::path& to, const std::vector<TreeEntry>& entries,
                  const std::vector<FileIdentity>& identities, const std::vector<bool>& proven,
                  const MoveOptions& options) {
  // The note at the target is removed only after this deletion. If the process ends in between,
  // the note is still there and the next move between the same folders takes the deletion up
  // again.
  const std::size_t kept =
      delete_proven(from, entries, identities, proven, options.after_deleted_file);
  // A note an earlier move left in the source vouches for nothing now.
  (void)::unlink((from / kMoveNoteName).c_str());
  // rmdir() refuses a folder that is not empty, so a file that appeared in the source after the
  // listing survives even when every listed entry was deleted.
  if (kept == 0) (void)::rmdir(from.c_str());
  (void)::unlink((to / kMoveNoteName).c_str());
  (void)sync_folder(to, false);
  if (from.has_parent_path()) (void)sync_folder(from.parent_path(), false);
}

// Carries on with a move whose copy was put in place at `to` before the
// deletion from `from` was done: deletes what is identical at `to`.
Result<void> finish_interrupted_move(bridge::EventSink& events, const fs::path& from,
                                     const fs::path& to, const MoveOptions& options) {
  struct stat ignored {};
  std::optional<HeldLocks> locks;
  // If the source is gone altogether, the deletion had finished and only the note is left to
  // remove. Otherwise both folders are locked before the listing and stay locked until the
  // function returns.
  if (::lstat(from.c_str(), &ignored) == 0) {
    TRY_ASSIGN(HeldLocks held, lock_both(from, to));
    locks.emplace(std::move(held));
    TRY_ASSIGN(std::vector<TreeEntry> entries, list_tree(from, kMoveNoteName));
    ByteProgress progress(events, MovePhase::Verifying, bytes_of(entries));
    std::vector<FileIdentity> identities;
    std::vector<bool> same = find_same_at(from, to, entries, identities, progress.sink());
    delete_moved(from, to, entries, identities, same, options);
  } else {
    TRY_ASSIGN(InstallLock lock, InstallLock::acquire(to));
    (void)::unlink((to / kMoveNoteName).c_str());
  }
  emit_move_progress(events, MovePhase::Done, 0, 0, done_text(to));
  return {};
}

// Needs both folders locked by the caller and the target to be an existing empty folder. An error
// returned from here means that the switch did not take place and nothing was deleted from the
// source.
Result<void> copy_across(bridge::EventSink& events, const fs::path& from, const fs::path& to,
                         const MoveOptions& options) {
  const fs::path working = working_folder_for(to);
  TRY(remove_working_folder(working));

  TRY_ASSIGN(std::vector<TreeEntry> entries, list_tree(from, kMoveNoteName));
  // A failed reading of the free space does not stop the move. If the disk then fills up, the copy
  // itself fails and the working folder is removed.
  if (Result<FreeSpace> space = options.free_space(to); space) {
    const std::uint64_t needed =
        space_needed(entries, std::max<std::uint64_t>(space->block_size, 1));
    if (needed > space->available) {
      return Err(not_enough_space_text(needed, space->available, to, "move the game"));
    }
  }
  Result<std::optional<InstallRecord>> record = read_install_record(from);
  // Without a readable record every file is compared with its source instead. The pointer refers
  // into the record declared above, which must stay alive until verify_copy() is done.
  const InstallRecord* recorded = record && *record ? &**record : nullptr;
  // Read before anything is copied, since reading the source folder can change its access time.
  TRY_ASSIGN(struct stat from_info, stat_of(from));

  if (::mkdir(working.c_str(), 0700) != 0)
    return Err(not_writable_text(to, last_system_error_text()));
  // The steps run inside a lambda so that every failure reaches the one clean-up below. The
  // deletion after the rename returns no error, and it must stay that way: a failure reported
  // after the switch would claim that the game had not moved.
  auto copied = [&]() -> Result<std::vector<bool>> {
    std::vector<FileIdentity> identities;
    {
      ByteProgress progress(events, MovePhase::Copying, bytes_of(entries));
      TRY_ASSIGN(identities,
                 copy_tree(from, working, entries, progress.sink(), options.after_copied_file));
    }
    // The note first: the folder's own mode may not let us write it after.
    TRY(write_note(working, from));
    // Set after the note is written, because creating a file in the folder changes its
    // modification time.
    const struct timespec times[2] = {from_info.st_atim, from_info.st_mtim};
    if (::chmod(working.c_str(), from_info.st_mode & 07777) != 0 ||
        ::utimensat(AT_FDCWD, working.c_str(), times, 0) != 0) {
      return Err(last_system_error_text());
    }
    // The copy and its note must be on disk before the switch, since the source files are deleted
    // soon after it.
    TRY(sync_folder(working, true));
    ByteProgress progress(events, MovePhase::Verifying, bytes_of(entries));
    TRY_ASSIGN(std::vector<bool> proven,
               verify_copy(from, working, entries, identities, recorded, progress.sink()));
    // The switch: `to` is the empty folder we hold the lock of, which the
    // rename replaces.
    if (::rename(working.c_str(), to.c_str()) != 0) return Err(last_system_error_text());
    (void)sync_folder(to.parent_path(), false);
    if (options.after_switch) options.after_switch();
    delete_moved(from, to, entries, identities, proven, options);
    return proven;
  }();
  if (!copied) {
    (void)remove_working_folder(working);
    return Err(copied.error());
  }
  emit_move_progress(events, MovePhase::Done, 0, 0, done_text(to));
  return {};
}

}  // namespace

std::string already_there_text(const fs::path& from) {
  return "The game is already in \"" + shown(from) + "\"";
}

std::string target_inside_source_text(const fs::path& from, const fs::path& to) {
  return "Cannot move the game into \"" + shown(to) +
         "\": that folder is inside the game's folder \"" + shown(from) + "\"";
}

std::string source_inside_target_text(const fs::path& from, const fs::path& to) {
  return "Cannot move the game into \"" + shown(to) + "\": that folder holds the game's folder \"" +
         shown(from) + "\"";
}

std::string no_game_text(const fs::path& from) {
  return "There is no installed game in \"" + shown(from) + "\" to move";
}

std::string holds_installation_text(const fs::path& to) {
  return "Cannot move the game into \"" + shown(to) +
         "\": that folder already holds a Tolmo installation. Choose an empty folder for the game.";
}

std::string not_writable_text(const fs::path& to, const std::string& system_text) {
  return "Cannot move the game into \"" + shown(to) + "\": the folder is not writable (" +
         system_text + ")";
}

Result<void> move_install(bridge::EventSink& events, const fs::path& from_given,
                          const fs::path& to_given, const MoveOptions& options) {
  const fs::path from = resolved(normal_absolute(from_given));
  const fs::path to = resolved(normal_absolute(to_given));
  if (from == to) return Err(already_there_text(from_given));
  if (is_within(to, from)) return Err(target_inside_source_text(from_given, to_given));
  if (is_within(from, to)) return Err(source_inside_target_text(from_given, to_given));

  // This comes before the checks for a game in the source and an empty target. An interrupted
  // deletion may already have removed the source's version record, and the target holds the whole
  // game, so both checks would refuse to carry on.
  if (std::optional<std::string> note = read_note(to); note && *note == from.native()) {
    return finish_interrupted_move(events, from, to, options);
  }
  struct stat from_info {};
  if (::stat(from.c_str(), &from_info) != 0 || !S_ISDIR(from_info.st_mode) ||
      read_installed_version(from).empty()) {
    return Err(no_game_text(from_given));
  }

  struct stat to_info {};
  // Remembers whether the target was missing at the start. Only then may a refusal remove it; an
  // empty folder that the user made stays.
  const bool made_to = ::lstat(to.c_str(), &to_info) != 0;
  if (!made_to && !S_ISDIR(to_info.st_mode)) return Err(foreign_install_dir_text(to_given));
  if (Result<void> made = make_directories(to); !made)
    return Err(not_writable_text(to_given, made.error()));
  // Whatever refuses from here on leaves no empty folder behind that it made.
  auto refuse = [&](std::string text) -> Result<void> {
    if (made_to) (void)::rmdir(to.c_str());
    return Err(std::move(text));
  };
  // The parent must be writable too: the working folder is created in it, and the switch replaces
  // one of its entries.
  if (::access(to.c_str(), W_OK) != 0 || ::access(to.parent_path().c_str(), W_OK) != 0) {
    return refuse(not_writable_text(to_given, last_system_error_text()));
  }

  Result<HeldLocks> locks = lock_both(from, to);
  if (!locks) return refuse(locks.error());
  // Read again under the locks: a download may have been writing either.
  if (read_installed_version(from).empty()) return refuse(no_game_text(from_given));
  // Checked under the locks, so no other run of the launcher can fill the folder between this look
  // and the rename.
  Result<FolderContent> content = content_of(to);
  if (!content) return refuse(not_writable_text(to_given, content.error()));
  if (*content == FolderContent::Installation) return refuse(holds_installation_text(to_given));
  if (*content == FolderContent::OtherFiles) return refuse(foreign_install_dir_text(to_given));

  TRY_ASSIGN(struct stat target_info, stat_of(to));
  if (options.method == MoveMethod::RenameWhereItCan && target_info.st_dev == from_info.st_dev) {
    // rename() replaces a folder only if it is empty, so a file that appeared in the target since
    // the check makes this fail and is not overwritten. The source's lock belongs to the folder's
    // inode and stays valid under its new path.
    if (::rename(from.c_str(), to.c_str()) == 0) {
      (void)sync_folder(to.parent_path(), false);
      if (from.parent_path() != to.parent_path()) (void)sync_folder(from.parent_path(), false);
      emit_move_progress(events, MovePhase::Done, 0, 0, done_text(to_given));
      return {};
    }
    // Two mounts of one file system, or a source that is a mount point:
    // copied like two file systems.
    if (errno != EXDEV && errno != EBUSY) {
      return refuse("Could not move \"" + shown(from_given) + "\" to \"" + shown(to_given) +
                    "\": " + last_system_error_text());
    }
  }
  Result<void> moved = copy_across(events, from, to, options);
  if (!moved) return refuse(moved.error());
  return {};
}

Result<Json> move_install_command(bridge::EventSink& events, const std::string& from,
                                  const std::string& to) {
  if (from.empty() || to.empty()) return Err("The move needs both folders");
  TRY(move_install(events, fs::path(from), fs::path(to)));
  return Json(nullptr);
}

}  // namespace tolmo::updater
