// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor.h"
#include "base/result.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/extraction.h"
#include "commands/updater/install/staged_entries.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

struct ExtractOptions {
  // Starts writing each file to disk as soon as it is complete, for a caller
  // that makes the files durable next (a sync then has little left to do,
  // and the disk works while later entries are decoded).
  bool start_writeback = false;
  // Reads the install directory's free space; empty: read_free_space().
  FreeSpaceReading free_space = {};
  // Files decoded while the archive arrived (archive_stager.h). An entry
  // whose staged file the central directory confirms is put in place by a
  // rename of that file instead of being decoded again; the rest of the
  // set is deleted before anything is written.
  StagedEntries* staged = nullptr;
  // Receives the archive's central directory as soon as it has been read,
  // for a caller that records what the archive wrote without reading the
  // archive again.
  std::vector<zip::ZipEntry>* directory = nullptr;
};

// Applies one downloaded game archive to the install directory:
// every entry in central-directory order, directories created, files written
// with the default modes whatever the archive records, progress sent after
// each handled entry. Entries whose name contains ".." or begins with "/"
// are skipped without an event, and so are names that would stand for the
// install directory itself ("", ".", "./") or that hold a NUL byte.
//
// No failure leaves a truncated game file behind: each file is written under
// a temporary name beside its target and renamed over it only once its whole
// content has been written and its checksum matched (an existing symbolic
// link at the target is replaced, never followed).
//
// Entries are decoded and written on every core, and put in place in order:
// events leave in central-directory order, and a failure ends the run at the
// entry in which it occurs, with that entry's text. Entries after it leave
// no file, only perhaps an empty folder made for them in advance.
//
// Before anything is written, the archive is refused as a whole when a
// name it would write, or the temporary name a file is written under
// beside its target, is longer than the system's path or name limits
// ("File name too long (os error 36)"), or when what it writes would not fit
// the install directory's free space (not_enough_space_text(): the files'
// declared sizes less those they replace, at the peak of applying them in
// order; files already staged count as written). Should staged files stand
// in the way of a fit that the archive alone would find, they are deleted
// and the archive is decoded whole.
//
// Fails, at the first problem, with the system error text (archive not
// readable, a folder or file not creatable or writable) or the ZIP reader's
// text ("invalid Zip archive: ...", "unsupported Zip archive: Password
// required to decrypt file", "unsupported Zip archive: Compression method
// not supported", "Invalid checksum"). Entries handled before stay written.
//
// The work is shared out: entry_settling.h settles the entries against the
// central directory before anything is written, extraction.h applies them
// in order, and entry_preparer.h decodes each into its temporary file.
//
// Blocking: call it on a worker thread for blocking work.
Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& install_dir,
                             const ExtractProgress& progress, const ExtractOptions& options = {});
// The same for an archive already open.
Result<void> extract_archive(Descriptor archive, const std::filesystem::path& install_dir,
                             const ExtractProgress& progress, const ExtractOptions& options = {});

}  // namespace tolmo::updater
