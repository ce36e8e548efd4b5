// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/updater/catalogue/version_history.h"

namespace tolmo::updater {

// What one download run fetches: either the current base archive or the patch
// chain from the installed version. Pure functions, callable from any thread.

// One archive to fetch and apply. `version` is the installed version once it
// is applied and names the archive file in the staging directory. The
// digest and length, when the catalogue gives them, are what the download
// must match.
struct DownloadStep {
  std::string url;
  std::string version;
  std::optional<std::string> sha256 = {};  // lower-case hex
  std::optional<std::uint64_t> size = {};

  bool operator==(const DownloadStep&) const = default;
};

enum class ArchiveKind { Base, Patch };

// content_url + "/mac/" + version + "." + ("base" | "patch") + ".zip".
std::string archive_url(std::string_view content_url, std::string_view version, ArchiveKind kind);

// The patch chain when `installed` is set and not below currentBase (each
// element fetched as a base archive when its type is exactly "base"), else the
// one base archive of currentBase. A chain step takes the digest and length
// of its own entry; the base step those of the first entry that describes
// the same archive (version currentBase, type exactly "base").
std::vector<DownloadStep> plan_download_steps(std::string_view installed,
                                              const VersionHistory& history,
                                              std::string_view content_url);

// A version becomes a file name in the staging directory: the empty text,
// "." and "..", and texts holding "/", "\" or NUL are refused with a text
// that names the version.
Result<void> check_version_file_name(std::string_view version);

}  // namespace tolmo::updater
