// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/updater/context/download_registry.h"

namespace tolmo::updater {

// The player's hand on a download run: pause it, cancel it, and ask how it
// stands, from the run of this launcher (context/download_registry.h), the
// install lock's side file (another process's run), and what a run left in
// the staging folder. Blocking; any worker thread.

// What a run stopped by the player fails with.
inline constexpr const char* kDownloadPausedText = "Download paused";
inline constexpr const char* kDownloadCancelledText = "Download cancelled";
// What pause_download fails with when this launcher runs nothing there.
inline constexpr const char* kNoDownloadRunningText =
    "No download is running for this install directory";

// The small file in the staging folder that says the player paused the
// kept download (rather than its run breaking off).
inline constexpr const char* kPauseMarkName = "paused";

// Stops this launcher's run for `install_dir`, which keeps what it fetched
// and marks it paused; resolves null once the run has ended (or after two
// seconds, while it finishes applying an archive).
Result<Json> pause_download(DownloadRegistry& runs, const std::string& install_dir);

// Stops a running run of this launcher; then deletes the kept bytes of an
// unfinished archive (the staging folder: partial archive, resume record,
// staged entries, pause mark) under the install lock. Resolves null. A run
// of another process holding the folder fails it with the lock's busy text.
Result<Json> cancel_download(DownloadRegistry& runs, const std::string& install_dir);

// {"state","version","received","total"} and "run" while running. A run
// stopped before an archive's bytes arrived, or an update by entries
// (which keeps no archive), is "paused" or "interrupted" with version ""
// and no bytes.
Result<Json> download_status(const DownloadRegistry& runs, const std::string& install_dir);

// For the run itself, holding the install lock: writes the pause mark (never
// through a link), removes it, deletes the kept bytes.
Result<void> write_pause_mark(const std::filesystem::path& install_dir);
void remove_pause_mark(const std::filesystem::path& install_dir);
Result<void> delete_kept_download(const std::filesystem::path& install_dir);

}  // namespace tolmo::updater
