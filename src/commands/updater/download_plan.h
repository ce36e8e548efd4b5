// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/updater/version_history.h"

namespace tolmo::updater {

// What one download run fetches: either the current base archive or the patch
// chain from the installed version. Pure functions, callable from any thread.

// One archive to fetch and apply. `version` is the installed version once it
// is applied and names the archive file in the staging directory.
struct DownloadStep {
  std::string url;
  std::string version;

  bool operator==(const DownloadStep&) const = default;
};

enum class ArchiveKind { Base, Patch };

// content_url + "/mac/" + version + "." + ("base" | "patch") + ".zip".
std::string archive_url(std::string_view content_url, std::string_view version, ArchiveKind kind);

// The patch chain when `installed` is set and not below currentBase (each
// element fetched as a base archive when its type is exactly "base"), else the
// one base archive of currentBase.
std::vector<DownloadStep> plan_download_steps(std::string_view installed,
                                              const VersionHistory& history,
                                              std::string_view content_url);

// A version becomes a file name in the staging directory: the empty text,
// "." and "..", and texts holding "/", "\" or NUL are refused with a text
// that names the version.
Result<void> check_version_file_name(std::string_view version);

}  // namespace tolmo::updater
