// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/rooted_folder.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// Entries staged from an archive whose download stopped before it was whole
// (paused, broken off, the launcher quitting), left in their staging folder
// with an index, so that the run that continues the same archive puts them
// in place rather than decoding them again (install/archive_stager.h).
//
// The index ("index" in the folder) names the validator the archive's host
// gave, and for each entry its local header's facts and the number of its
// staged file. It is written through a temporary and a rename, and read
// back only for the same validator; a staged file is used only once its
// size and CRC-32 are found to be those its entry names.
struct KeptEntry {
  zip::ZipEntry entry;       // as the local header has it
  std::uint64_t number = 0;  // the staged file's name in the folder
};

inline constexpr const char* kKeptIndexName = "index";

Result<void> write_kept_index(const platform::RootedFolder& folder, const std::string& validator,
                              const std::vector<KeptEntry>& entries);

// By local header offset; empty when there is no index, it is torn or
// foreign, or it names another validator.
std::unordered_map<std::uint64_t, KeptEntry> read_kept_index(const platform::RootedFolder& folder,
                                                             const std::string& validator);

// The index's text, and the entries of one read back (as read_kept_index();
// a name holding a line break is left out).
std::string format_kept_index(const std::string& validator, const std::vector<KeptEntry>& entries);
std::unordered_map<std::uint64_t, KeptEntry> parse_kept_index(std::string_view text,
                                                              const std::string& validator);

// Whether the staged file `name` in `folder` is a regular file that holds
// what `entry` names: its size and CRC-32 (read back whole).
bool kept_file_matches(const platform::RootedFolder& folder, std::string_view name,
                       const zip::ZipEntry& entry);

}  // namespace tolmo::updater
