// SPDX-License-Identifier: MIT
#include "commands/updater/folder/install_lock.h"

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

struct HeldDirectories {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> held;
};

HeldDirectories& held_directories() {
  static HeldDirectories instance;
  return instance;
}

// A run's name is a short word; anything longer in the side file is not one.
constexpr std::size_t kMaxRunName = 32;

int flock_retrying(int fd, int operation) {
  int done;
  do {
    done = ::flock(fd, operation);
  } while (done != 0 && errno == EINTR);
  return done;
}

constexpr const char* kStagingName = ".patch_tmp";

// The staging folder of the install directory `dir_fd`, made when missing;
// -1 when it is not a real folder.
int open_staging(int dir_fd, bool make, bool* made = nullptr) {
  if (make) {
    if (::mkdirat(dir_fd, kStagingName, 0755) == 0) {
      if (made) *made = true;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return ::openat(dir_fd, kStagingName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the side file in the staging folder `dir_fd`, locks it and writes
// `run` in it. -1 when it cannot be made: the run goes on unnamed.
int write_run_file(int dir_fd, std::string_view run) {
  if (dir_fd < 0) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir_fd, kRunFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0644);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      // Only holder() holds it otherwise, and only for a moment.
      if (flock_retrying(fd, LOCK_EX) == 0 && ::ftruncate(fd, 0) == 0 &&
          ::pwrite(fd, run.data(), run.size(), 0) == static_cast<ssize_t>(run.size())) {
        return fd;
      }
      ::close(fd);
      return -1;
    }
    if (fd >= 0) ::close(fd);
    // A link or anything else in its place is the launcher's name to take.
    (void)::unlinkat(dir_fd, kRunFileName, 0);
  }
  return -1;
}

}  // namespace

void InstallLock::announce(std::string_view run) {
  if (m_staging_fd >= 0) return;
  bool made = false;
  m_staging_fd = open_staging(m_fd, true, &made);
  m_run_fd = write_run_file(m_staging_fd, run);
  // A download's staging folder is its own; another run leaves none it made.
  m_remove_staging = made && run != "download";
}

void InstallLock::withdraw() {
  if (m_run_fd >= 0) {
    (void)::unlinkat(m_staging_fd, kRunFileName, 0);
    ::close(std::exchange(m_run_fd, -1));
  }
  if (m_staging_fd >= 0) {
    if (m_remove_staging) (void)::unlinkat(m_fd, kStagingName, AT_REMOVEDIR);
    ::close(std::exchange(m_staging_fd, -1));
  }
}

std::optional<std::string> InstallLock::holder(const std::filesystem::path& install_dir) {
  int dir_fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  int staging_fd = open_staging(dir_fd, false);
  ::close(dir_fd);
  if (staging_fd < 0) return std::nullopt;
  int fd = ::openat(staging_fd, kRunFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(staging_fd);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> name;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) {
      (void)::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
      char text[kMaxRunName + 1];
      ssize_t n = ::pread(fd, text, sizeof text, 0);
      name = n > 0 && static_cast<std::size_t>(n) <= kMaxRunName
                 ? std::string(text, static_cast<std::size_t>(n))
                 : std::string("download");
    }
  }
  ::close(fd);
  return name;
}

bool InstallLock::held(const std::filesystem::path& install_dir) {
  struct stat info {};
  if (::stat(install_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  {
    auto& registry = held_directories();
    std::lock_guard guard(registry.mutex);
    if (registry.held.contains({info.st_dev, info.st_ino})) return true;
  }
  return holder(install_dir).has_value();
}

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
  if (locked != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return Err(kBusyText);
  }
  registry.held.insert(key);
  return InstallLock(fd, info.st_dev, info.st_ino);
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_staging_fd(std::exchange(other.m_staging_fd, -1)),
      m_run_fd(std::exchange(other.m_run_fd, -1)),
      m_remove_staging(other.m_remove_staging),
      m_device(other.m_device),
      m_inode(other.m_inode) {}

InstallLock::~InstallLock() {
  if (m_fd < 0) return;
  auto& registry = held_directories();
  std::lock_guard guard(registry.mutex);
  withdraw();
  // Closing the descriptor drops the flock().
  ::close(m_fd);
  registry.held.erase({m_device, m_inode});
}

}  // namespace tolmo::updater
