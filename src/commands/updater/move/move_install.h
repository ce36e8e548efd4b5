// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "bridge/event_hub.h"
#include "commands/updater/folder/disk_space.h"

namespace tolmo::updater {

// Moves the whole content of an install folder (the game, the launcher's
// record and marker, and every file the player or the game keeps there) to
// another folder, so that at every moment the game is complete in one of
// the two.
//
// Both folders' install locks are held throughout (taken in the order of
// their device and inode numbers, so two moves in opposite directions
// cannot deadlock); a download, verification or repair of either is
// refused with the lock's text meanwhile.
//
// On one file system the folder is renamed, and that is all. Across file
// systems:
//   1. the working folder beside the target (".NAME.tolmo-move") that a
//      move ended early left is removed;
//   2. the space the tree takes is checked against the target's free space;
//   3. every folder, file and link is copied into the working folder;
//   4. a note naming the source is added to it (kMoveNoteName), and the
//      working folder's file system is synced;
//   5. every copied file is read back: recorded files against the install
//      record's CRC-32, the others against their source;
//   6. the working folder is renamed to the target (the switch);
//   7. only then, from the source: the files proven in step 5 that are
//      still what was copied, the links likewise, and the folders left
//      empty (the source folder itself included);
//   8. the note is removed.
// A move ended before step 6 leaves the source as it was; one ended after
// leaves the whole game at the target with the note in it, and the next
// move between the same folders carries on at step 7, deleting only what
// it finds identical at the target. Files that appear or change in the
// source during the move stay there.
//
// Blocking; call on a worker thread.

// The note of a move whose copy is in place at the target while the source
// may still hold what was copied.
inline constexpr const char* kMoveNoteName = ".tolmo-move";

enum class MoveMethod {
  RenameWhereItCan,  // one rename on one file system, else a copy
  AlwaysCopy,        // a copy even on one file system (tests)
};

struct MoveOptions {
  MoveMethod method = MoveMethod::RenameWhereItCan;
  FreeSpaceReading free_space = read_free_space;
  // Called after each file copied into the working folder, after the
  // switch, and after each file deleted from the source; tests end the
  // process there to stand for a kill. Any thread.
  std::function<void()> after_copied_file;
  std::function<void()> after_switch;
  std::function<void()> after_deleted_file;
};

// The refusals, each naming the folders as given.
std::string already_there_text(const std::filesystem::path& from);
std::string target_inside_source_text(const std::filesystem::path& from,
                                      const std::filesystem::path& to);
std::string source_inside_target_text(const std::filesystem::path& from,
                                      const std::filesystem::path& to);
std::string no_game_text(const std::filesystem::path& from);
std::string holds_installation_text(const std::filesystem::path& to);
std::string not_writable_text(const std::filesystem::path& to, const std::string& system_text);

// Moves the install folder `from` to `to`, sending move_progress events.
// Fails with one of the texts above, the claim rule's refusal for a target
// that holds other files (install_claim.h), the lock's text, the space
// check's text ("Not enough disk space to move the game: …") or the failing
// file's text; the game is then complete in `from`.
Result<void> move_install(bridge::EventSink& events, const std::filesystem::path& from,
                          const std::filesystem::path& to, const MoveOptions& options = {});

// The move_install command: resolves null, after a "done" event.
Result<Json> move_install_command(bridge::EventSink& events, const std::string& from,
                                  const std::string& to);

}  // namespace tolmo::updater
