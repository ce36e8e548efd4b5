// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "commands/updater/folder/disk_space.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// The room the staging of entries may take on the staging folder's disk
// while the archive arrives there: an entry is staged only while the disk
// keeps room for it, for the rest of the archive, and a reserve. The free
// space is read again only when what was written since the last reading
// (staged files, and archive bytes beyond it) could have used up the
// margin. Any thread.
class StagingSpace {
 public:
  // `dir` holds the archive and the staged files; `archive_size` is the
  // archive's length when the catalogue gives it.
  StagingSpace(std::filesystem::path dir, std::optional<std::uint64_t> archive_size,
               FreeSpaceReading reading);

  // Whether the disk keeps room for `entry` while `written` bytes of the
  // archive are in; when it does, the entry's blocks are counted as used.
  // Without the archive's length, the rest is taken to be as long again as
  // what came so far. A free space that cannot be read keeps room for
  // nothing.
  bool take(const zip::ZipEntry& entry, std::uint64_t written);

  // The archive starts again: the free space is read afresh.
  void forget();

 private:
  const std::filesystem::path m_dir;
  const std::optional<std::uint64_t> m_archive_size;
  const FreeSpaceReading m_reading;

  std::mutex m_mutex;
  // Free space of the disk when last read, less what was taken since.
  std::uint64_t m_left = 0;
  std::uint64_t m_read_at = 0;  // archive bytes written at that reading
  std::uint64_t m_block_size = 1;
  bool m_known = false;
};

}  // namespace tolmo::updater
