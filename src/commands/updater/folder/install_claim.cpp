// SPDX-License-Identifier: MIT
#include "commands/updater/folder/install_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/system_error.h"
#include "base/utf8.h"
#include "commands/updater/folder/install_location.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerText =
    "This folder holds a Tolmo installation managed by the Tolmo launcher.\n"
    "Files that the game does not list here are removed when it updates.\n";

// The launcher's own entries: what a run leaves in a folder before (or
// without) any game file landing there.
bool is_launchers_own(std::string_view name) {
  return name == kInstallMarkerName || name == ".patch_tmp" || name == ".version.txt.tmp";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// True when the directory holds nothing but the launcher's own entries.
Result<bool> holds_only_launchers_own(int dir_fd) {
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return Err(last_system_error_text());
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    std::string text = last_system_error_text();
    ::close(listing_fd);
    return Err(std::move(text));
  }
  ::rewinddir(dir);
  bool only_own = true;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || is_launchers_own(name)) continue;
    only_own = false;
    break;
  }
  int error = errno;
  ::closedir(dir);
  // A listing that breaks off cannot show the folder to be free of others' files.
  if (only_own && error != 0) return Err(system_error_text(error));
  return only_own;
}

// Creates the marker and makes it durable, together with its name in the
// directory, before the run writes anything else.
Result<void> write_marker(int dir_fd) {
  Descriptor file(::openat(dir_fd, kInstallMarkerName,
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return Err(last_system_error_text());
  std::string_view text = kMarkerText;
  while (!text.empty()) {
    ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Err(last_system_error_text());
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return Err(last_system_error_text());
  if (::close(file.release()) != 0 && errno != EINTR) return Err(last_system_error_text());
  if (::fsync(dir_fd) != 0) return Err(last_system_error_text());
  return {};
}

}  // namespace

std::string foreign_install_dir_text(const fs::path& install_dir) {
  return "Refusing to install the game into \"" + utf8_lossy(install_dir.native()) +
         "\": the folder already holds files that are not part of a Tolmo installation, and "
         "updates remove such files. Choose an empty folder for the game.";
}

Result<void> claim_install_dir(const fs::path& install_dir) {
  Descriptor dir(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Err(last_system_error_text());
  struct stat info;
  if (::fstatat(dir.get(), kInstallMarkerName, &info, AT_SYMLINK_NOFOLLOW) == 0) return {};
  if (errno != ENOENT) return Err(last_system_error_text());
  if (read_installed_version(install_dir).empty()) {
    TRY_ASSIGN(bool only_own, holds_only_launchers_own(dir.get()));
    if (!only_own) return Err(foreign_install_dir_text(install_dir));
  }
  return write_marker(dir.get());
}

}  // namespace tolmo::updater
