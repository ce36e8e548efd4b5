// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "base/descriptor.h"
#include "base/result.h"
#include "commands/updater/install/game_folder.h"
#include "commands/updater/record/install_record.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// Puts one recorded file back from the archive bytes a repair fetched,
// written as extraction writes files: a temporary file beside the target
// (under the extraction's temporary name, so a killed repair's leftovers go
// with the next clean-up), default modes, synced, then renamed over the
// target only once the entry's CRC-32 and size from the record have vouched
// for every byte. The target and its folders are reached beneath the game
// folder through no link but those its manifest names
// (install/game_folder.h). Nothing that fails a check is put in place.
// Blocking; any thread.

// The entry's local header and data as a range answer left them in `part`
// (the archive's bytes from the entry's local header on): the header must
// name the recorded path and lead to the recorded data offset, and the
// entry is decoded with the record's method, flags and sizes. With
// `sha256`, the content must have that digest too (kIndexMismatchText
// otherwise). Fails with the ZIP reader's texts.
inline constexpr const char* kIndexMismatchText =
    "The entry's bytes do not match the archive's signed entry index";
Result<void> restore_from_range(const GameFolder& game, const RecordedFile& file, Descriptor part,
                                const std::string* sha256 = nullptr);

// The entry of a whole archive that holds `file`: the one at its recorded
// index when its path matches, else the last of that path. Fails when
// there is none, or it no longer has the recorded CRC-32 and size ("The
// archive at URL no longer holds this file as it was installed"), or as
// the ZIP reader does.
Result<void> restore_from_archive(const GameFolder& game, const zip::ZipArchive& archive,
                                  const std::string& url, const RecordedFile& file);

}  // namespace tolmo::updater
