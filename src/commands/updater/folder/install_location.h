// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tolmo::updater {

// Where the game lives and which version of it is installed, and how a run
// names a new version durably. Every function reads the file system afresh;
// only the executable's path is the one read at start. Callable from any
// thread.

// The install directory joined with one fixed name.
std::filesystem::path bundle_path(const std::filesystem::path& install_dir);    // Tolmo.app
std::filesystem::path version_file(const std::filesystem::path& install_dir);   // version.txt
std::filesystem::path manifest_file(const std::filesystem::path& install_dir);  // manifest.txt
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);    // .patch_tmp

// The install record's name inside the install directory
// (record/install_record.h), which the clean-up keeps.
inline constexpr const char* kInstallRecordName = ".tolmo-record";

// The default install directory for a launcher whose executable is at
// `executable` (none when the system could not say): a folder "Tolmo" beside
// the application bundle, else "client" beside the executable, else ".".
std::string default_install_dir_for(const std::optional<std::filesystem::path>& executable);

// default_install_dir_for() of the running executable's path as it was at
// start: a bundle moved away or deleted while the launcher runs (replaced by
// a reinstall or a self-update) leaves the folder where it was. Never fails.
std::string get_default_install_dir();

// The installed version, or the empty text when the game is not installed
// (no bundle, or no readable UTF-8 version file). Never fails.
std::string read_installed_version(const std::filesystem::path& install_dir);

// Replaces version.txt through a temporary file and a rename, so a crash at
// any moment leaves either the old record or the new one, never a torn one.
// Fails with the system error text.
Result<void> write_version_file(const std::filesystem::path& install_dir,
                                const std::string& version);

// Makes everything written, changed and removed in the install directory
// durable. One syncfs of its file system costs far less than a sync per
// extracted file; it has to come before the version record names a step,
// or a power loss could leave "up to date" over empty files. Fails with the
// system error text.
Result<void> sync_install_dir(const std::filesystem::path& install_dir);

}  // namespace tolmo::updater
