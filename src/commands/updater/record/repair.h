// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/updater/context/download_context.h"
#include "commands/updater/record/install_record.h"

namespace tolmo::updater {

// Brings damaged files back from the archives that last wrote them, as the
// repair_install command does once verification has found them
// (the command's header says how, from the player's side). Archive by archive,
// nearer entries first: each entry's local header and data by one range
// request (transfer/range_fetch.h), or, when the host answers with the
// whole archive, every damaged entry of it read from that. With a content
// key, the same by range only for entries the archive's signed entry index
// describes as recorded (catalogue/entry_index.h), each checked against its
// SHA-256, and a whole answer is not read; everything else is taken from
// the archive fetched whole and checked against the signed catalogue's
// SHA-256 and size (transfer/archive_download.h) before any of its entries
// is read. A file an update kept is recorded without where its data begins:
// its local header is fetched first. Each file is put back as
// record/entry_restore.h writes it.
//
// Sends "repairing" verify_progress events (bytes fetched of bytes to
// fetch). Works in repair_dir(), which it leaves behind for the caller to
// remove. Blocking; the caller holds the install lock.

// The staging directory's "repair" folder, beneath the install directory,
// and its path.
inline constexpr const char* kRepairFolder = ".patch_tmp/repair";
std::filesystem::path repair_dir(const std::filesystem::path& install_dir);

// `damaged` indexes record.files. Returns why each file that could not be
// brought back stayed as it was, by index; empty when all were.
using RepairFailures = std::map<std::size_t, std::string>;
RepairFailures repair_damaged_files(const DownloadContext& context,
                                    const std::filesystem::path& install_dir,
                                    const InstallRecord& record,
                                    const std::vector<std::size_t>& damaged);

// "Could not repair 3 files: a, b (why); c (why)": the paths grouped by
// what kept them back, at most five named.
std::string repair_failure_text(const InstallRecord& record, const RepairFailures& failures);

}  // namespace tolmo::updater
