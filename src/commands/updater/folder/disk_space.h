// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmo::updater {

// Says up front when what a step is about to write cannot fit: the download
// compares an archive's declared length with the staging folder's free
// space, the extraction compares what an archive will write with the
// install directory's. Any thread.

struct FreeSpace {
  std::uint64_t available = 0;   // bytes an unprivileged writer may still use
  std::uint64_t block_size = 1;  // the unit in which files take space
};

// Reads the free space of the file system that holds a folder. Tests pass
// one of their own.
using FreeSpaceReading = std::function<Result<FreeSpace>(const std::filesystem::path&)>;

// statvfs: f_bavail blocks of f_frsize bytes. Fails with the system error
// text.
Result<FreeSpace> read_free_space(const std::filesystem::path& dir);

// A byte count in decimal units with one decimal: "512 bytes", "1.5 kB",
// "2.1 GB". Rounds down; round_up rounds up, for a figure that must not look
// smaller than it is.
enum class Rounding { Down, Up };
std::string human_size(std::uint64_t bytes, Rounding rounding = Rounding::Down);

// "Not enough disk space to install the game: 2.1 GB needed, 0.8 GB free in
// /path" ("to move the game" for a move, and so on: `doing` names the step).
// Both figures in the unit of the needed one, the needed rounded up and the
// free down, so that they never read as equal.
std::string not_enough_space_text(std::uint64_t needed, std::uint64_t available,
                                  const std::filesystem::path& dir,
                                  std::string_view doing = "install the game");

// Succeeds when `needed` bytes fit in the free space of `dir`'s file system,
// else fails with not_enough_space_text(). A free space that cannot be read
// is no reason to refuse: the writes report what goes wrong.
Result<void> check_free_space(const std::filesystem::path& dir, std::uint64_t needed,
                              const FreeSpaceReading& reading = read_free_space);

// Before an archive is downloaded to `archive_path`: whether its declared
// length fits the free space of its folder, counting what the file already
// there (which the download replaces) holds.
Result<void> check_download_space(const std::filesystem::path& archive_path,
                                  std::uint64_t declared_length,
                                  const FreeSpaceReading& reading = read_free_space);

// a + b, or 2^64 - 1 when that overflows: declared sizes may be anything.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace tolmo::updater
