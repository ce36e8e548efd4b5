// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_archive.h"

namespace tolmo::updater {

// What applying a plan's archives one after another leaves in the install
// directory, worked out from their central directories and manifests
// alone: the newest entry of every path that stays, and the paths that an
// archive's manifest clean-up removes and no later archive writes again.
// Pure; any thread.
//
// After each archive the manifest on disk governs the clean-up: the one
// the archive wrote, else the one before it (that of the install when no
// archive of the plan has written one yet; none: nothing is removed). A
// path written by archive k therefore stays exactly when every manifest in
// force after archives k, k+1, ... lists it; a path the plan never writes
// stays when every manifest in force after any archive lists it.

// A manifest as the clean-up reads it (install_files.h): each line a path
// relative to the install directory, compared with repeated separators and
// "." components dropped; an absolute line counts when it names a path
// under `install_dir`. None for a text that is not UTF-8.
using ManifestPaths = std::set<std::string, std::less<>>;
std::optional<ManifestPaths> parse_manifest(std::string_view text, std::string_view install_dir);
// A path as the manifest comparison sees it ("a//./b/" is "a/b").
std::string normal_path(std::string_view path);

struct TargetArchive {
  const std::vector<zip::ZipEntry>* entries = nullptr;  // central-directory order
  // The manifest.txt the archive writes, when it writes one.
  std::optional<ManifestPaths> manifest = {};
};

struct TargetFile {
  std::string path;  // normal_path() of the entry name
  std::size_t archive = 0;
  std::size_t entry = 0;  // into that archive's entries
};

struct UpdateTarget {
  // Files that stay, each with the last entry of the plan that writes it,
  // in the order the plan writes them (archive by archive, directory order).
  std::vector<TargetFile> files;
  // Folders that directory entries of the plan make.
  std::vector<std::string> folders;
  // Paths that a clean-up during the plan removes and that the final
  // manifest lists all the same (so the final clean-up alone would keep
  // them): removed if present, unless a file of `files`.
  std::vector<std::string> removed;
};

// `installed_manifest`: the manifest.txt in the install directory now, if
// any. The top-level version.txt and manifest.txt are never removed.
UpdateTarget plan_update_target(const std::optional<ManifestPaths>& installed_manifest,
                                const std::vector<TargetArchive>& archives);

}  // namespace tolmo::updater
