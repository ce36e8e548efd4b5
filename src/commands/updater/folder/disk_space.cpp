// SPDX-License-Identifier: MIT
#include "commands/updater/folder/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cstdio>

#include "base/system_error.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Checks whether the bytes a step is about to write fit the free space of a folder's file system,
// and words the refusal when they don't. The download check first subtracts what the replaced file
// occupies, then hands the remainder to the general check. That one gets its figure through the
// reading callable passed in, by default the statvfs reading, and builds the message only on a
// refusal. The message formats both figures with integer arithmetic on the unit table.
struct Unit {
  const char* name;
  std::uint64_t bytes;
};
// Ascending order matters: unit_for() keeps the last match. Each size divides evenly by ten, which
// in_unit() relies on.
constexpr std::array<Unit, 6> kUnits{{{"kB", 1000ull},
                                      {"MB", 1000ull * 1000},
                                      {"GB", 1000ull * 1000 * 1000},
                                      {"TB", 1000ull * 1000 * 1000 * 1000},
                                      {"PB", 1000ull * 1000 * 1000 * 1000 * 1000},
                                      {"EB", 1000ull * 1000 * 1000 * 1000 * 1000 * 1000}}};

// The largest unit not above `bytes`; none (plain bytes) below 1000.
const Unit* unit_for(std::uint64_t bytes) {
  const Unit* chosen = nullptr;
  for (const Unit& unit : kUnits) {
    // No early exit, so larger matches overwrite smaller ones: 1,500,000 passes kB, then MB, and
    // stays at MB.
    if (bytes >= unit.bytes) chosen = &unit;
  }
  return chosen;
}

// `bytes` in `unit`, one decimal, rounded as asked.
std::string in_unit(std::uint64_t bytes, const Unit& unit, Rounding rounding) {
  const std::uint64_t tenth = unit.bytes / 10;
  std::uint64_t tenths = bytes / tenth;
  // 1,550 bytes in kB: tenth is 100, tenths is 15 with 50 left over, so Down gives "1.5 kB" and Up
  // "1.6 kB".
  if (rounding == Rounding::Up && bytes % tenth != 0) ++tenths;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10), unit.name);
  return text;
}

}  // namespace

Result<FreeSpace> read_free_space(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return Err(last_system_error_text());
  FreeSpace space;
  // The fallback of 1 keeps the division below from dividing by zero.
  space.block_size = info.f_frsize > 0 ? info.f_frsize : 1;
  const std::uint64_t blocks = info.f_bavail;
  // Dividing first detects an overflow before the product could wrap round to a small figure.
  space.available = blocks > UINT64_MAX / space.block_size ? UINT64_MAX : blocks * space.block_size;
  return space;
}

std::string human_size(std::uint64_t bytes, Rounding rounding) {
  const Unit* unit = unit_for(bytes);
  if (unit == nullptr) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return in_unit(bytes, *unit, rounding);
}

std::string not_enough_space_text(std::uint64_t needed, std::uint64_t available,
                                  const fs::path& dir, std::string_view doing) {
  const Unit* unit = unit_for(needed);
  std::string needed_text = human_size(needed, Rounding::Up);
  std::string free_text;
  // The free figure in the needed one's unit reads as a comparison ("2.1 GB
  // needed, 0.8 GB free"), unless it would show as 0.0 while something is
  // free.
  if (unit != nullptr && (available >= unit->bytes / 10 || available == 0)) {
    free_text = in_unit(available, *unit, Rounding::Down);
  } else {
    // With 2.1 GB needed and 50 MB free, this gives "50.0 MB". A need below 1000 bytes has no unit
    // and also ends here.
    free_text = human_size(available, Rounding::Down);
  }
  return "Not enough disk space to " + std::string(doing) + ": " + needed_text + " needed, " +
         free_text + " free in " + dir.string();
}

Result<void> check_free_space(const fs::path& dir, std::uint64_t needed,
                              const FreeSpaceReading& reading) {
  Result<FreeSpace> space = reading(dir);
  if (!space || needed <= space->available) return {};
  return Err(not_enough_space_text(needed, space->available, dir));
}

Result<void> check_download_space(const fs::path& archive_path, std::uint64_t declared_length,
                                  const FreeSpaceReading& reading) {
  if (declared_length == 0) return {};
  std::uint64_t replaced = 0;
  struct stat old {};
  // Replacing a file frees its blocks only when no other hard link keeps them. lstat() does not
  // follow a symbolic link, so a link's target is not counted; a missing file leaves the credit at
  // 0.
  if (::lstat(archive_path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1) {
    // st_blocks counts 512-byte units whatever the file system's block size, and gives allocated
    // space, so holes in a sparse file earn no credit.
    replaced = static_cast<std::uint64_t>(old.st_blocks) * 512;
  }
  // The comparison keeps the unsigned subtraction from wrapping when the old file occupies more
  // than the new one declares.
  const std::uint64_t needed = declared_length > replaced ? declared_length - replaced : 0;
  return check_free_space(archive_path.parent_path(), needed, reading);
}

}  // namespace tolmo::updater
