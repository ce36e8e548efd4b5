// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/folder/install_location.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// The install record: what the game archives wrote into an install
// directory, kept by the download run so that verification can read the
// disk against it and a repair can fetch exactly the entries it needs.
//
// For every file an applied archive wrote (folders and skipped names are
// not files), its path relative to the install directory ("a/b/c"), its
// size and CRC-32 (from the archive's central directory, which extraction
// checked the content against), and the archive that wrote it last (version
// and kind) with the entry's place in it: its index in central-directory
// order, where its local header and its data begin, its compressed size,
// method and flags. Files the clean-up removed leave the record; files the
// player or the game added are never in it. A file an update by entries
// kept as it stood (plan/entry_run.h) points at its newest entry with the
// data's offset equal to the local header's: not known, the repair reads
// the local header first.
//
// Stored as one JSON document in kInstallRecordName (folder/install_location.h)
// beside the claim marker, replaced atomically (temporary file and rename):
//
//   {"format":1,"complete":true,
//    "archives":[{"version":"1.0","kind":"base"},...],
//    "files":[[path,size,crc32,archive,index,header,data,compressed,method,flags],...]}
//
// with `archive` an index into "archives" and "files" sorted by path. A
// record is "complete" when a base archive was applied with it: a record
// begun by a patch on a game installed without one covers only the files
// of the patches.
//
// Blocking file work; callable from any thread, one writer at a time per
// install directory (the download run and the repair hold the install
// lock).

struct RecordedArchive {
  std::string version;
  ArchiveKind kind = ArchiveKind::Base;
  bool operator==(const RecordedArchive&) const = default;
};

struct RecordedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::size_t archive = 0;  // into InstallRecord::archives
  std::uint64_t entry_index = 0;
  std::uint64_t local_header_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  bool operator==(const RecordedFile&) const = default;
};

struct InstallRecord {
  bool complete = false;
  std::vector<RecordedArchive> archives;
  std::vector<RecordedFile> files;  // sorted by path, each path once
};

std::filesystem::path install_record_file(const std::filesystem::path& install_dir);

// The largest record read: a game of a million files (the largest expected
// is a tenth of that) at about 250 bytes a row. A larger file is refused
// before any of it is read.
inline constexpr std::uint64_t kInstallRecordLimit = 256ull << 20;

// The record, or none when the install directory has none. A record that
// cannot be read as one fails with kUnreadableRecordText; one that is not
// a regular file, or larger than kInstallRecordLimit, with the folder's
// text for that (platform/rooted_folder.h); other failures are system
// error texts.
inline constexpr const char* kUnreadableRecordText = "The install record is damaged";
Result<std::optional<InstallRecord>> read_install_record(const std::filesystem::path& install_dir);
Result<InstallRecord> parse_install_record(std::string_view text);

// Replaces the record durably (written, synced, renamed).
Result<void> write_install_record(const std::filesystem::path& install_dir,
                                  const InstallRecord& record);

// Called by the download run once an archive has been applied and the
// clean-up has run, with the archive's central directory as the extraction
// read it: every file entry of the archive now points at it, and every recorded file the clean-up's
// manifest rule no longer keeps leaves the record. A damaged record is
// started afresh (as an incomplete one unless this is a base archive).
// Fails with the system error text.
Result<void> record_applied_archive(const std::filesystem::path& install_dir,
                                    const std::vector<zip::ZipEntry>& directory,
                                    std::string_view version, ArchiveKind kind);

// An entry name as a recorded path: "/"-separated, without empty or "."
// components; empty for a name that is skipped or a folder.
std::string recorded_path_of_entry(std::string_view name);

}  // namespace tolmo::updater
