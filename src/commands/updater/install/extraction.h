// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/install/entry_settling.h"
#include "commands/updater/install/game_folder.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// Receives one "extracting" ProgressPayload per handled entry, on the
// extraction's own thread. The download run wires it to emit_progress:
//
//   extract_archive(archive, install_dir, [&](const ProgressPayload& p) {
//     emit_progress(events, p.phase, p.progress, p.total, p.message);
//   });
using ExtractProgress = std::function<void(const ProgressPayload&)>;

// The apply of a settled archive (entry_settling.h): every entry in
// central-directory order put in place by the calling thread, each file
// renamed over its target and the folders made, one progress event after
// each, while up to `workers` threads prepare the entries ahead of it
// (entry_preparer.h); 0 workers prepares each in its turn on the calling
// thread. A failure ends the apply at the entry in which it occurs, with
// the text extracting that entry alone would give. extract_archive.h says
// the rest. Blocking.
Result<void> apply_entries(const zip::ZipArchive& zip, const GameFolder& game,
                           SettledEntries settled, unsigned workers, bool start_writeback,
                           const ExtractProgress& progress);

// "Extracting files… (" + done + "/" + total + ")".
std::string extracting_message(std::uint64_t done, std::uint64_t total);

}  // namespace tolmo::updater
