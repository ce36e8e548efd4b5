// SPDX-License-Identifier: MIT
#include "commands/updater/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "base/system_error.h"

namespace tolmo::updater {

namespace {

// Grants, probes and releases the exclusive hold on an install directory. Acquiring and probing
// both open the directory and identify it by fstat() on that descriptor, so two paths to one
// folder meet in the same registry entry. Under the registry's mutex they look there first and ask
// flock() second. Release undoes both under the same mutex.
struct HeldDirectories {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> held;
};

HeldDirectories& held_directories() {
  static HeldDirectories instance;
  return instance;
}

}  // namespace

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& install_dir) {
  int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    std::string text = last_system_error_text();
    ::close(fd);
    return Err(std::move(text));
  }
  auto key = std::make_pair(info.st_dev, info.st_ino);

  auto& registry = held_directories();
  std::lock_guard guard(registry.mutex);
  if (registry.held.contains(key)) {
    ::close(fd);
    return Err(kBusyText);
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // Only EWOULDBLOCK means that someone else holds the lock. On another error, such as a file
  // system without flock(), the run goes on with the registry entry as its guard.
  if (locked != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return Err(kBusyText);
  }
  registry.held.insert(key);
  return InstallLock(fd, info.st_dev, info.st_ino);
}

bool InstallLock::held(const std::filesystem::path& install_dir) {
  int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool busy = false;
  if (::fstat(fd, &info) == 0) {
    auto& registry = held_directories();
    std::lock_guard guard(registry.mutex);
    busy = registry.held.contains({info.st_dev, info.st_ino});
    if (!busy) {
      int locked;
      do {
        locked = ::flock(fd, LOCK_SH | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      busy = locked != 0 && errno == EWOULDBLOCK;
    }
  }
  // Closing the descriptor drops the shared lock, if it was taken.
  ::close(fd);
  return busy;
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_device(other.m_device), m_inode(other.m_inode) {}

InstallLock::~InstallLock() {
  // A moved-from lock must leave before it touches the mutex: acquire() still holds that mutex
  // while it returns, and the temporary it moves from is destroyed at that point.
  if (m_fd < 0) return;
  auto& registry = held_directories();
  std::lock_guard guard(registry.mutex);
  // Closing the descriptor drops the flock().
  ::close(m_fd);
  registry.held.erase({m_device, m_inode});
}

}  // namespace tolmo::updater
