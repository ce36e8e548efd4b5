// SPDX-License-Identifier: MIT
#include "platform/owned_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/system_error.h"

namespace tolmo::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRandomSuffixSize = 6;  // mkdtemp's "XXXXXX"
// A clean-up elsewhere may remove a fresh folder in the instant before its
// lock is taken (see create()); trying again that many times is plenty.
constexpr int kCreateAttempts = 8;

// The owner's process id in a name of the form PREFIX PID "-" XXXXXX.
std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != kRandomSuffixSize) {
    return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc{} || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<OwnedFolder> OwnedFolder::create(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + std::to_string(::getpid()) + "-" +
                                   std::string(kRandomSuffixSize, 'X')))
                            .string();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) return Err(last_system_error_text());
    OwnedFolder folder;
    folder.m_lock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.m_lock < 0 && errno == ENOENT) continue;  // removed at once: make another
    int locked = -1;
    if (folder.m_lock >= 0) {
      do {
        locked = ::flock(folder.m_lock, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
      std::string text = last_system_error_text();
      ::rmdir(path.c_str());
      return Err(text);
    }
    // A clean-up that counts process ids in another namespace sees no owner
    // and may have taken the lock and removed the folder before us: only
    // the folder still standing at its name is ours.
    struct stat held {};
    struct stat named {};
    if (::fstat(folder.m_lock, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(held, named)) {
      folder.m_path = path;
      return folder;
    }
  }
  return Err("cannot make a working folder in " + parent.string());
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_lock(other.m_lock) {
  other.m_path.clear();
  other.m_lock = -1;
}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    remove();
    m_path = std::move(other.m_path);
    m_lock = other.m_lock;
    other.m_path.clear();
    other.m_lock = -1;
  }
  return *this;
}

OwnedFolder::~OwnedFolder() { remove(); }

void OwnedFolder::remove() {
  if (!m_path.empty()) {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
    m_path.clear();
  }
  if (m_lock >= 0) ::close(m_lock);
  m_lock = -1;
}

void remove_abandoned_folders(const fs::path& parent, std::string_view prefix) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    auto owner = owner_of(it->path().filename().string(), prefix);
    if (!owner || process_exists(*owner)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // The lock is held while the folder goes, so that an owner that locks
    // it meanwhile finds it gone afterwards.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    ::close(fd);
  }
}

}  // namespace tolmo::platform
