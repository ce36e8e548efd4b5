// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "base/result.h"
#include "commands/updater/context/download_context.h"
#include "commands/updater/plan/entry_plan.h"

namespace tolmo::updater {

// Carries out an entry plan (entry_plan.h) for a download run that holds
// the install lock:
//
// 1. Fetches, archive by archive, the plan's ranges into the staging
//    directory and decodes each entry from them into a staged file,
//    checking its CRC-32 and size (and, under a content key, its SHA-256
//    against the entry index) before it is kept. "downloading" events
//    count the bytes fetched from that archive against the bytes to fetch
//    from it. A range the host does not serve, or an entry that fails a
//    check, makes the archive be taken whole: streamed and checked as the
//    download run fetches archives (archive_download.h), its directory
//    compared with the one planned, and the entries the plan needs decoded
//    from it. Nothing in the install directory has changed yet.
// 2. Applies everything at once, with the extraction's rules: the staged
//    files renamed over their targets in the plan's order (a link at a
//    target replaced, never followed), one "extracting" event per file put
//    in place (files written so far against files to write), folders of
//    directory entries made, the paths an earlier clean-up would have
//    removed removed, kept files given the mode a written one would have,
//    the bundle's executables marked, the final manifest's clean-up, the
//    install record, everything made durable, and last version.txt naming
//    the plan's final version.
//
// Before anything is fetched the free space must hold the files to write
// and the largest request or whole archive kept beside them. A run that
// is ended at any moment leaves the install directory either as it was or
// part way through step 2; the next run makes the same plan, finds the
// files already put in place right, and goes on. `context.stop` ends the
// request under way (every one carries it) and the run with
// platform::kTransferStoppedText anywhere in step 1; step 2, once begun,
// goes to its end. A run that ends in step 1 (stopped or failed) leaves
// the entries it staged whole in entry_run_dir(), for the plan of the next
// run to take up where they still check out; the rest of that folder the
// next run deletes.
//
// Fails with the system error text, the client's and the host's texts, or
// the extraction's and the download's texts.
Result<void> run_entry_plan(const DownloadContext& context,
                            const std::filesystem::path& install_dir, EntryPlan& plan);

}  // namespace tolmo::updater
