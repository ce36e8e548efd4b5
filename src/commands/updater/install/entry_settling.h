// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/output_file.h"
#include "base/result.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/install/game_folder.h"
#include "commands/updater/install/staged_entries.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// What an extraction settles from the archive's central directory before
// anything is written (extract_archive.h says what, from the caller's
// side): which staged files the directory confirms, whether every name fits
// the system's limits, whether what the archive writes fits the disk, and
// whether its entries must reach the disk one at a time. Blocking file
// reads (lstat of each target, the free space); any thread.

// Entry i's staged file, when the central directory confirmed one; empty
// when none was staged or the staged files had to go.
using StagedFiles = std::vector<std::optional<OutputFile>>;

struct SettledEntries {
  StagedFiles staged;
  // Bytes of files decoded ahead that may wait for their turn at once.
  std::uint64_t held_budget = 0;
  // A file's path is another entry's folder: the outcome would depend on
  // the order in which entries reach the disk.
  bool one_at_a_time = false;
};

// Takes what `offered` (may be null) holds that the directory confirms,
// deleting the rest, then refuses the archive as a whole with the system's
// ENAMETOOLONG text or not_enough_space_text(); staged files that stand in
// the way of a fit are deleted first.
Result<SettledEntries> settle_entries(const zip::ZipArchive& zip,
                                      const std::filesystem::path& install_dir,
                                      const GameFolder& game, StagedEntries* offered,
                                      const FreeSpaceReading& reading);

}  // namespace tolmo::updater
