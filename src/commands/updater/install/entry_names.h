// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace tolmo::updater {

// The names an archive's entries and the launcher's own temporary files
// take in the install directory, as the extraction, the staging, the
// clean-up and the install record all read them. Pure functions.

// A file is written under "." + kExtractionTemporaryTag + "-<pid>-<n>.tmp"
// beside its target (base/output_file.h) before it is put in place.
inline constexpr std::string_view kExtractionTemporaryTag = "tolmo-extract";

// Whether `name` is one of the temporary files extraction writes before
// putting a file in place: ".tolmo-extract-<pid>-<n>.tmp". A killed
// extraction leaves them; the clean-up after the next archive deletes them.
bool is_extraction_temporary_name(std::string_view name);

// Whether an entry name is skipped: it contains "..", begins with "/", holds
// a NUL byte, or resolves to the install directory itself.
bool is_skipped_entry_name(std::string_view name);

}  // namespace tolmo::updater
