// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace tolmo::selfupdate {

// Replaces an application bundle (a folder "Name.app" holding
// Contents/MacOS/<main executable>) with the one inside a gzip-compressed
// tar archive.
//
// The archive is unpacked into a fresh staging folder beside the bundle
// (".Name.app.update-PID-XXXXXX" in the same parent, so the swap is a rename
// on one file system), owned and locked by this process
// (platform::OwnedFolder). Every entry must lie inside one top-level folder;
// absolute names, ".." components, links that lead outside that folder,
// hard links to symbolic links, device nodes and fifos are refused; modes
// keep neither set-id bits nor write access for group and others. Once the
// new bundle is complete and on disk (every regular file as large as its
// entry declared), it and the old one trade places in one atomic exchange of
// names, so the bundle's path names the old complete bundle up to that
// instant and the new complete bundle from then on. Only then is the old
// one, now in the staging folder, removed.
//
// A failure before the exchange, such as a full disk, removes the staging
// folder and leaves the bundle as it was; a failed write names the system's
// error. Staging folders left by an install that was killed are removed by
// the next one.
//
// Installs of one bundle take turns, within a process and between
// processes: each holds a lock on ".Name.app.lock" beside the bundle and
// deletes that file as it lets go. One that finds another at work
// waits for its turn up to `turn_patience`, then fails and leaves the bundle
// as the other made it. Any thread.

enum class InstallStep {
  kWaiting,    // another install of the bundle is at work; this one waits for its turn
  kUnpacking,  // the first entry is on disk in the staging folder
  kUnpacked,   // the new bundle is complete in the staging folder
  kSwapped,    // the new bundle stands at the bundle's path; the old one is not yet removed
};

struct InstallOptions {
  std::string main_executable = "Launcher";
  std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
  // How long an install waits while another one has the bundle.
  std::chrono::milliseconds turn_patience = std::chrono::seconds(60);
  // Called at each step (tests stop the process there).
  std::function<void(InstallStep)> on_step;
};

Result<void> install_bundle(const std::filesystem::path& archive,
                            const std::filesystem::path& bundle, const InstallOptions& options);

}  // namespace tolmo::selfupdate
