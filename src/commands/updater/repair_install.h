// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/updater/context/download_context.h"

namespace tolmo::updater {

// The repair_install command: verifies the install against its record
// (record/verification.h), brings every damaged file back from the archive
// that last wrote it (record/repair.h), then verifies again. Holds the
// install lock throughout, so a download run and a repair never overlap.
//
// Only the damaged entries are fetched: each entry's local header and data
// by one range request (where they lie in the archive is in the record).
// A host that answers a range request with the whole archive (200) is read
// to the end once, and every damaged entry of that archive is taken from
// it. With a content key, only bytes a signed digest covers are written:
// where the signed catalogue pins the archive's entry index
// (catalogue/entry_index.h), the damaged entries are fetched by range and
// each checked against the index's SHA-256; every other archive that holds
// a damaged entry is fetched whole and checked against the SHA-256 the
// signed catalogue pins (transfer/archive_download.h) before any of its
// entries is read. Either way each entry must match the
// record's CRC-32 and size, and is written as extraction writes files: a
// temporary file beside the target renamed over it, default modes, then
// the bundle's executables marked (install/install_files.h). Nothing the
// host sent that fails a check is written.
//
// Progress: "verifying" events for both verifications, "repairing" events
// with the bytes fetched of the bytes to fetch, and a last "done".
//
// A game without a complete and readable record is reinstalled instead: version.txt and
// the record are removed and the download run brings the game to the
// newest version (its "update_progress" events go out as usual).
//
// Resolves with {"repaired": [paths]} (sorted; with "reinstalled": true for
// a reinstall). Fails with the lock's text, a system error text, or, when
// some file could not be brought back, with one text that names those files
// and why ("Could not repair 2 files: a/b, c (HTTP 404 Not Found fetching
// URL)"); the files it repaired stay repaired, the others stay as they were.
// Blocking: call on a worker thread.
Result<Json> repair_install_command(const DownloadContext& context, const std::string& install_dir);

}  // namespace tolmo::updater
