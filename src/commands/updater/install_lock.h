// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/result.h"

namespace tolmo::updater {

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
class InstallLock {
 public:
  // The text a refused run fails with.
  static constexpr const char* kBusyText =
      "Another download is already running for this install directory";

  // The install directory must exist.
  static Result<InstallLock> acquire(const std::filesystem::path& install_dir);

  // Whether a run of this process or of another holds the directory now. A
  // directory that cannot be opened (none there yet) is held by nobody. The
  // look at another process's lock takes a shared lock for an instant: a run
  // of another process starting in that instant is refused as busy, as it
  // would be by a run already under way; runs of this process wait for it.
  static bool held(const std::filesystem::path& install_dir);

  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  InstallLock(int fd, dev_t device, ino_t inode) : m_fd(fd), m_device(device), m_inode(inode) {}

  int m_fd;
  dev_t m_device;
  ino_t m_inode;
};

}  // namespace tolmo::updater
