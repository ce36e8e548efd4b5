// SPDX-License-Identifier: MIT
#include "commands/updater/record/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "commands/updater/record/verify_progress.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr unsigned kMaxReaders = 16;
// Progress events per run, at most: enough for a smooth bar.
constexpr std::size_t kProgressSteps = 200;

// Whether the file at `path` (relative to `dir_fd`) has exactly `size`
// bytes whose CRC-32 is `crc`. Never follows a link at the last component.
// Anything but a regular file is damage, told by its type before it is
// opened; and the open itself does not wait (O_NONBLOCK), so a FIFO put
// there in between cannot hold the check.
bool file_matches(int dir_fd, const RecordedFile& file, std::span<std::uint8_t> buffer) {
  struct stat found {};
  if (::fstatat(dir_fd, file.path.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(found.st_mode)) {
    return false;
  }
  int fd = ::openat(dir_fd, file.path.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) == file.size;
  if (ok && file.size > kReadBuffer) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint32_t crc = 0;
  std::uint64_t read_total = 0;
  while (ok) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    crc = zip::crc32_update(crc, buffer.first(static_cast<std::size_t>(got)));
    read_total += static_cast<std::uint64_t>(got);
    // A file that grows while it is read is not what was recorded.
    if (read_total > file.size) ok = false;
  }
  ::close(fd);
  return ok && read_total == file.size && crc == file.crc32;
}

}  // namespace

std::string checking_message(std::size_t done, std::size_t total) {
  return "Checking files\u2026 (" + std::to_string(done) + "/" + std::to_string(total) + ")";
}

std::vector<std::size_t> find_damaged_files(const fs::path& install_dir,
                                            const InstallRecord& record,
                                            bridge::EventSink* events) {
  const std::size_t total = record.files.size();
  std::vector<char> damaged(total, 0);
  int dir_fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    // No folder: every file is missing.
    std::fill(damaged.begin(), damaged.end(), 1);
  } else {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex progress_mutex;
    std::size_t reported = 0;
    const std::size_t step = std::max<std::size_t>(1, total / kProgressSteps);
    auto work = [&] {
      std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadBuffer]);
      for (;;) {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= total) return;
        if (!file_matches(dir_fd, record.files[i], std::span(buffer.get(), kReadBuffer))) {
          damaged[i] = 1;
        }
        std::size_t finished = done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (events && (finished % step == 0 || finished == total)) {
          // Under the lock, so that the counts leave in increasing order.
          std::lock_guard lock(progress_mutex);
          if (finished > reported) {
            reported = finished;
            emit_verify_progress(*events, VerifyPhase::Verifying, finished, total,
                                 checking_message(finished, total));
          }
        }
      }
    };
    unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxReaders);
    readers =
        static_cast<unsigned>(std::min<std::size_t>(readers, std::max<std::size_t>(total, 1)));
    std::vector<std::thread> threads;
    for (unsigned r = 1; r < readers; ++r) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    ::close(dir_fd);
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < total; ++i) {
    if (damaged[i]) out.push_back(i);
  }
  return out;
}

std::string verification_message(std::size_t checked, std::size_t damaged) {
  if (damaged == 0) {
    return checked == 1 ? "All 1 file is intact."
                        : "All " + std::to_string(checked) + " files are intact.";
  }
  return std::to_string(damaged) + (damaged == 1 ? " file is damaged." : " files are damaged.");
}

}  // namespace tolmo::updater
