// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/result.h"
#include "commands/updater/context/download_context.h"

namespace tolmo::updater {

// The download run: brings an install directory to the newest published
// version, one archive at a time (download into the staging directory,
// extract on the blocking pool, fix bundle modes, clean up unlisted files,
// record the version, delete the archive), sending "update_progress" events
// on the way. Called by the download_update command on a worker thread; it
// blocks until the run ends.
//
// A failure ends the run at once with one text (a system error text, a
// client failure text, "HTTP <status> fetching <url>", or the extraction's
// text) and sends no further event. Every completed step stays in place:
// version.txt names the last archive fully applied, so the next run goes on
// from there. Only one run at a time may hold an install directory; a second
// one is refused before it touches anything in it. A directory that holds
// other files and no game installation is refused as well, before anything
// is downloaded or written (folder/install_claim.h). Each step's files are made
// durable before version.txt names the step.
//
// An archive whose catalogue entry gives a SHA-256 or a length must match
// them before it is applied (transfer/archive_download.h). With a content key, the
// catalogue must verify against its signature before anything is planned,
// and every archive of the plan must have a SHA-256 and a size in it: a
// signature that vouched for the catalogue but not for the archives it names
// would protect nothing that is installed, and a length it does not bound
// would let a host fill the disk.

//
// With `context.downloads`, the run registers there once it holds the
// install lock, so that download_control.h can stop it: paused, it keeps
// what it fetched and staged, writes the pause mark and fails with
// "Download paused"; cancelled, it deletes them and fails with "Download
// cancelled". A stop while an archive is applied takes effect after it.
// A resumed run removes the pause mark as it starts.
Result<void> download_update(const DownloadContext& context, const std::string& install_dir);

}  // namespace tolmo::updater
