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
#include <optional>
#include <span>
#include <thread>

#include "commands/updater/install/game_folder.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/record/verify_progress.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr unsigned kMaxReaders = 16;
// Progress events per run, at most: enough for a smooth bar.
constexpr std::size_t kProgressSteps = 200;

// Whether the recorded file has exactly its recorded size and CRC-32.
// Reached beneath the game folder through no link but the game's own linked
// folders; anything but a regular file is damage, told by its type once
// opened without waiting (platform/rooted_folder.h), so a FIFO cannot hold
// the check.
bool file_matches(const GameFolder& game, const RecordedFile& file,
                  std::span<std::uint8_t> buffer) {
  auto opened = game.root.open_for_read(file.path, game.links);
  if (!opened) return false;
  const int fd = opened->get();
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
  std::optional<GameFolder> game;
  if (auto root = platform::RootedFolder::open(install_dir)) {
    auto links = read_game_links(install_dir);
    game.emplace(
        GameFolder{std::move(*root), links ? std::move(*links) : platform::LinkRule::none()});
  }
  if (!game) {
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
        if (!file_matches(*game, record.files[i], std::span(buffer.get(), kReadBuffer))) {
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
