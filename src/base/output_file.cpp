// SPDX-License-Identifier: MIT
#include "base/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "base/system_error.h"

namespace tolmo {
namespace fs = std::filesystem;

namespace {

// Writes go to the kernel in pieces of at most 64 KiB. Larger writes into
// the page cache cost far more system time here: extracting a 1.1 GB game
// archive spent 1.8 s in the kernel with 1 MiB writes and 0.7 s with 64 KiB
// ones (Linux 6.18, ext4), and smaller pieces gained nothing.
constexpr std::size_t kWritePiece = 64 * 1024;

// Shared by all threads, so no two calls in this process draw the same number; the pid in the name
// tells processes apart.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr const char* kNoTargetText = "The file has no name to be put in place under";
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// "." + tag + "-<pid>-<n>.tmp", n counted up in this process.
std::string temporary_name(std::string_view tag) {
  static const std::string pid = std::to_string(::getpid());
  std::string name(".");
  name.append(tag).append("-").append(pid).append("-");
  name.append(std::to_string(g_temp_counter.fetch_add(1))).append(".tmp");
  return name;
}

}  // namespace

int OutputFile::Name::folder_fd() const { return folder ? folder->get() : AT_FDCWD; }

OutputFile::OutputFile(int fd, Name temporary, Name target, bool in_place)
    : m_fd(fd),
      m_temporary(std::move(temporary)),
      m_target(std::move(target)),
      m_in_place(in_place) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_temporary(std::exchange(other.m_temporary, {})),
      m_target(std::move(other.m_target)),
      m_in_place(other.m_in_place) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    m_fd = std::exchange(other.m_fd, -1);
    m_temporary = std::exchange(other.m_temporary, {});
    m_target = std::move(other.m_target);
    m_in_place = other.m_in_place;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
  if (!m_temporary.name.empty()) ::unlinkat(m_temporary.folder_fd(), m_temporary.name.c_str(), 0);
  m_temporary = {};
}

Result<OutputFile> OutputFile::create_exclusive(SharedDescriptor folder, std::string target,
                                                std::string_view tag) {
  for (;;) {
    Name temporary{folder, temporary_name(tag)};
    // A path's temporary lies beside its target.
    if (!folder) temporary.name = (fs::path(target).parent_path() / temporary.name).native();
    int fd = ::openat(temporary.folder_fd(), temporary.name.c_str(), kCreateFlags, 0666);
    if (fd >= 0)
      return OutputFile(fd, std::move(temporary), Name{folder, std::move(target)}, false);
    if (errno != EEXIST) return Err(last_system_error_text());
  }
}

// Removes what is at the temporary name (a link as a link) and creates the
// file there exclusively; a name taken again in between is removed again.
Result<OutputFile> OutputFile::create_replacing(Name temporary, Name target, bool in_place) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(temporary.folder_fd(), temporary.name.c_str(), kCreateFlags, 0666);
    if (fd >= 0) {
      if (in_place) return OutputFile(fd, {}, {}, true);
      return OutputFile(fd, std::move(temporary), std::move(target), false);
    }
    if (errno != EEXIST || attempt == 8) return Err(last_system_error_text());
    if (::unlinkat(temporary.folder_fd(), temporary.name.c_str(), 0) != 0 && errno != ENOENT) {
      return Err(last_system_error_text());
    }
  }
}

OutputFile OutputFile::adopt_closed(const fs::path& target, const fs::path& temporary) {
  return OutputFile(-1, Name{nullptr, temporary.native()}, Name{nullptr, target.native()}, false);
}

OutputFile OutputFile::adopt_closed_in(SharedDescriptor folder, std::string temporary_name) {
  return OutputFile(-1, Name{std::move(folder), std::move(temporary_name)}, Name{}, false);
}

void OutputFile::keep() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
  m_temporary = {};
}

Result<OutputFile> OutputFile::create(const fs::path& target, std::string_view tag) {
  return create_exclusive(nullptr, target.native(), tag);
}

Result<OutputFile> OutputFile::create_at(const fs::path& target, const fs::path& temporary) {
  return create_replacing(Name{nullptr, temporary.native()}, Name{nullptr, target.native()}, false);
}

Result<OutputFile> OutputFile::create_in_place(const fs::path& path) {
  return create_replacing(Name{nullptr, path.native()}, {}, true);
}

Result<OutputFile> OutputFile::create_in(SharedDescriptor folder, std::string target_name,
                                         std::string_view tag) {
  return create_exclusive(std::move(folder), std::move(target_name), tag);
}

Result<OutputFile> OutputFile::create_at_in(SharedDescriptor folder, std::string target_name,
                                            std::string temporary_name) {
  Name target{folder, std::move(target_name)};
  return create_replacing(Name{std::move(folder), std::move(temporary_name)}, std::move(target),
                          false);
}

Result<OutputFile> OutputFile::create_in_place_in(SharedDescriptor folder, std::string name) {
  return create_replacing(Name{std::move(folder), std::move(name)}, {}, true);
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(m_fd, bytes.data(), std::min(bytes.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_system_error_text());
    }
    // The kernel may take fewer bytes than offered, so only those written are dropped. With full
    // writes, 150000 bytes go out as 65536, 65536 and 18928.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void OutputFile::start_writeback() {
#if defined(__linux__)
  (void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Result<void> OutputFile::sync() {
  if (::fsync(m_fd) != 0) return Err(last_system_error_text());
  return {};
}

Result<void> OutputFile::close() {
  if (m_fd < 0) return {};
  // The descriptor is forgotten before the outcome is known: Linux frees it even when close()
  // fails, and a second close could hit a number another thread has since reused. EINTR therefore
  // counts as closed.
  if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR) return Err(last_system_error_text());
  return {};
}

Result<void> OutputFile::commit() {
  TRY(close());
  if (m_in_place) return {};
  if (m_target.name.empty()) return Err(kNoTargetText);
  return commit_to(m_target.folder, m_target.name);
}

Result<void> OutputFile::commit_to(const SharedDescriptor& folder, const std::string& name) {
  TRY(close());
  if (m_in_place || m_temporary.name.empty()) return Err(kNoTargetText);
  const int folder_fd = folder ? folder->get() : AT_FDCWD;
  if (::renameat(m_temporary.folder_fd(), m_temporary.name.c_str(), folder_fd, name.c_str()) != 0) {
    return Err(last_system_error_text());
  }
  m_temporary = {};
  return {};
}

}  // namespace tolmo
