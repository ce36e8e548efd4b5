// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmo::updater {

// The side file naming the run that holds an install directory's lock.
inline constexpr const char* kRunFileName = ".tolmo-run";

// Keeps two download runs off one install directory at once, whether they
// are tasks of one process or two processes: both would write the same
// staging file and version record. Held for the length of a run.
//
// Two guards: a set of the install directories (by device and inode) that
// runs of this process hold, and an advisory flock() on the install
// directory itself. The directory is never removed by a run, so no clean-up
// can delete the lock, and the kernel drops it when the process ends however
// it ends. A file system without flock() support leaves only the in-process
// guard. Any thread may acquire; the holder releases by destruction.
//
// A run names itself ("download", "repair", "verify", by announce()): the
// name is written
// in a side file in the staging folder (.patch_tmp/.tolmo-run, made when
// missing; removed on release when the lock made it for a run other than a
// download and it is left empty) that the holder
// keeps flock()ed, so that holder() in any process can tell a run is there
// and what it is without taking the install lock. The side file is removed
// on release; one a killed run left is not locked and says nothing.
class InstallLock {
 public:
  // The text a refused run fails with.
  static constexpr const char* kBusyText =
      "Another download is already running for this install directory";

  // The install directory must exist.
  static Result<InstallLock> acquire(const std::filesystem::path& install_dir);

  // Names the run holding the lock in the side file, once the folder is
  // known to be the launcher's (nothing is written into a folder before).
  // A failure leaves the run unnamed: holder() does not see it.
  void announce(std::string_view run);
  // Ends the run's name early: the side file is removed, the lock still
  // held (for a run that leaves nothing of itself in the folder).
  void withdraw();

  // The name of the run that holds the lock of `install_dir`, in this
  // process or another; none when no run holds it. Takes no lock a run
  // waits for.
  static std::optional<std::string> holder(const std::filesystem::path& install_dir);

  // Whether a run holds `install_dir` now: one of this process (named yet
  // or not) or a named one of another. Takes no lock a run waits for, so
  // asking never makes a starting run fail as busy. A run of another
  // process is seen once it has named itself, that is, from before it
  // writes anything of the game.
  static bool held(const std::filesystem::path& install_dir);

  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  InstallLock(int fd, dev_t device, ino_t inode) : m_fd(fd), m_device(device), m_inode(inode) {}

  int m_fd;
  int m_staging_fd = -1;          // the staging folder, where the side file is; -1: none
  int m_run_fd = -1;              // the side file; -1 when it could not be made
  bool m_remove_staging = false;  // on release, when it is empty
  dev_t m_device;
  ino_t m_inode;
};

}  // namespace tolmo::updater
