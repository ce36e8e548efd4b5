// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tolmo::updater {

// Whether a download run may write into an install directory at all. The
// clean-up after each archive deletes every file that manifest.txt does not
// list, so a run must never start in a folder that holds someone else's
// files (an install directory set to ~/Games would lose everything beside
// the game).
//
// A directory is the launcher's when it carries the marker file, or holds a
// game installation (a bundle and a version record, as launchers before the
// marker left them), or holds nothing but the launcher's own files (the
// marker, the staging directory, a version record being replaced), an
// absent or empty directory included. Claiming writes the marker, durably,
// before anything else lands, so a first install that is killed half-way
// is still recognised as ours on the next run.

// The marker's name inside the install directory.
inline constexpr const char* kInstallMarkerName = ".tolmo-install";

// The refusal for a folder that is not ours: names the folder.
std::string foreign_install_dir_text(const std::filesystem::path& install_dir);

// Claims the existing directory `install_dir` for the launcher: succeeds
// when it is ours (writing the marker if it is missing) and fails with
// foreign_install_dir_text() otherwise, having written nothing. Other
// failures are system error texts.
Result<void> claim_install_dir(const std::filesystem::path& install_dir);

}  // namespace tolmo::updater
