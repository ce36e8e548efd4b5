// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tolmo::platform {

// Working folders that one process owns for as long as it keeps them, so
// that the clean-up at a later start can tell a folder left by a run that
// is gone from one that another run still works in. A folder is named
// PREFIX + PID + "-" + six random characters (PID the owner's process id),
// is made fresh, private to the user, and is held locked from before
// anything is put into it until it is removed. Used by the self-update for
// its download folders and its bundle staging folders.
//
// Any thread; one OwnedFolder is used by one thread at a time.
class OwnedFolder {
 public:
  // Makes and locks a fresh folder in `parent`; fails with the system's text.
  static Result<OwnedFolder> create(const std::filesystem::path& parent, std::string_view prefix);

  OwnedFolder() = default;  // no folder
  OwnedFolder(OwnedFolder&& other) noexcept;
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  // remove().
  ~OwnedFolder();

  // Empty when there is no folder.
  const std::filesystem::path& path() const { return m_path; }

  // Removes the folder with everything in it, then lets its lock go. A
  // failure to remove leaves the folder for a later clean-up.
  void remove();

 private:
  std::filesystem::path m_path;
  int m_lock = -1;
};

// Removes the folders in `parent` that runs which are gone left behind: a
// name of OwnedFolder's form for `prefix` whose owner's process has ended,
// a real folder (not a link) of this user that nobody holds locked. A live
// folder is never touched, even one whose owner counts process ids in
// another namespace; a folder whose owner's id now names an unrelated
// process waits for a later start. Failures are ignored.
void remove_abandoned_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace tolmo::platform
