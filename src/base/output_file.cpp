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

// Opens `path` for writing, emptied, creating it when missing.
Result<int> open_truncated(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_system_error_text());
  return fd;
}

}  // namespace

OutputFile::OutputFile(int fd, fs::path temporary, fs::path target)
    : m_fd(fd), m_temporary(std::move(temporary)), m_target(std::move(target)) {}

// The source ends with no descriptor and an empty temporary name, so its destructor neither closes
// nor unlinks what this object now owns.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_temporary(std::exchange(other.m_temporary, {})),
      m_target(std::move(other.m_target)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // An uncommitted file held here is dropped first, or its descriptor would leak and its
    // temporary file stay behind.
    discard();
    m_fd = std::exchange(other.m_fd, -1);
    m_temporary = std::exchange(other.m_temporary, {});
    m_target = std::move(other.m_target);
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

// Resets both members, so a second call does nothing. In-place and committed files have no
// temporary name, so their content stays.
void OutputFile::discard() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
  if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
  m_temporary.clear();
}

Result<OutputFile> OutputFile::create(const fs::path& target, std::string_view tag) {
  static const std::string pid = std::to_string(::getpid());
  for (;;) {
    std::string name(".");
    name.append(tag).append("-").append(pid).append("-");
    name.append(std::to_string(g_temp_counter.fetch_add(1))).append(".tmp");
    // The same folder keeps both names on one file system, which rename() needs.
    fs::path temporary = target.parent_path() / name;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return OutputFile(fd, std::move(temporary), target);
    // A taken name, perhaps left by an ended process with the same pid, only leads to the next
    // number; any other error ends the loop.
    if (errno != EEXIST) return Err(last_system_error_text());
  }
}

Result<OutputFile> OutputFile::create_at(const fs::path& target, const fs::path& temporary) {
  TRY_ASSIGN(int fd, open_truncated(temporary));
  return OutputFile(fd, temporary, target);
}

Result<OutputFile> OutputFile::create_in_place(const fs::path& path) {
  TRY_ASSIGN(int fd, open_truncated(path));
  return OutputFile(fd, {}, {});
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
  // Closing first brings out a late write error while the target is still untouched.
  TRY(close());
  if (m_target.empty()) return {};
  if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) return Err(last_system_error_text());
  // Nothing is left under this name after the rename, so the destructor must not unlink it.
  m_temporary.clear();
  return {};
}

}  // namespace tolmo
