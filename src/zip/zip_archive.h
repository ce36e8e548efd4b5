// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "zip/byte_source.h"
#include "zip/entry_reader.h"
#include "zip/methods.h"

namespace tolmo::zip {

// One central-directory record, with ZIP64 values already applied.
struct ZipEntry {
  std::string name;  // UTF-8 text (see ZipArchive)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general purpose bit flag
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // in the file, past any stub in front
  std::uint64_t data_offset = 0;          // where the compressed bytes start

  bool encrypted() const { return (flags & 0x0001) != 0; }
  // By the ZIP convention: a name ending in "/" is a directory.
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

// Failure texts that callers and tests compare against (with those of
// zip/methods.h).
inline constexpr const char* kNoEndRecord =
    "invalid Zip archive: Could not find central directory end";

// A ZIP archive opened for reading: its central directory, parsed once at
// open(), and readers for each entry's content.
//
// open() finds the end-of-central-directory record and the directory it
// names, reads every directory record and each entry's local header, so
// that every structural fault is found before any content is read. The end
// record is searched for in the last 22 + 65,535 + 65,536 bytes: the record,
// a comment of up to 65,535 bytes, and up to 65,536 bytes after them. A
// record is accepted only when its directory fits before it and a directory
// record signature stands where it begins (so a marker inside a comment is
// not taken for the real one); a record followed by other bytes also needs
// the directory to end right before it. Where the stated directory offset
// holds no directory, the offset moved by the difference between where the
// directory actually ends and where the record says it ends is tried (a stub
// in front of an archive whose offsets count from its own start), and local
// header offsets move by as much. Records that end the file win over records
// followed by other bytes, and stated offsets over moved ones. The ZIP64
// locator is followed when there is one. Archives whose entries' bytes, from
// local header to the end of the data, overlap each other or the directory
// are refused. Entry names are UTF-8 when the entry's flag says so, else the
// Info-ZIP Unicode path field when its checksum matches the stored name, else
// CP437.
//
// Failures: "invalid Zip archive: " + what is wrong, or the system error
// text of a failed read. Thread safety: const members may be called from
// several threads at once; each EntryReader belongs to one thread.
class ZipArchive {
 public:
  static Result<ZipArchive> open(std::shared_ptr<const ByteSource> source);

  std::size_t entry_count() const { return m_entries.size(); }
  // Entry `index` in central-directory order; index < entry_count().
  const ZipEntry& entry(std::size_t index) const { return m_entries[index]; }
  // Every entry, in central-directory order.
  const std::vector<ZipEntry>& entries() const { return m_entries; }
  const std::string& comment() const { return m_comment; }

  // The decompressed content of entry `index`, checked against its CRC-32
  // and size as it is read. Fails with kPasswordRequired for an encrypted
  // entry or kMethodNotSupported for another method.
  Result<EntryReader> open_entry(std::size_t index) const;

  // The stored (compressed) bytes of entry `index`, as many as `out` holds,
  // which is at most the entry's compressed size.
  Result<void> read_raw(std::size_t index, std::span<std::uint8_t> out) const;

 private:
  ZipArchive() = default;
  std::shared_ptr<const ByteSource> m_source;
  std::vector<ZipEntry> m_entries;
  std::string m_comment;
};

// The bytes an end-of-central-directory record may lie in, counted from
// the end of a file: the record, its comment, and what may follow them.
inline constexpr std::uint64_t kEndRecordSearch = 22 + 65535 + 65536;

// An archive's central directory alone, read as ZipArchive::open() reads
// it but without the local headers: every entry's data_offset is 0, and
// only entries that begin at or past the directory are refused. For a
// caller that holds only the end of the archive (a TailSource) and fetches
// entries by range later, reading each local header then. When the source
// holds only the bytes from `held_from` on, the end record is looked for in
// those alone.
struct CentralDirectory {
  std::vector<ZipEntry> entries;
  std::uint64_t offset = 0;       // where the directory begins
  std::uint64_t records_end = 0;  // the end of the end record and its comment
};
Result<CentralDirectory> read_central_directory(const ByteSource& source,
                                                std::uint64_t held_from = 0);

// An entry's name as text, by the rules ZipArchive applies to directory
// records: UTF-8 when `flags` says so, else the Info-ZIP Unicode path field
// of `extra` when its checksum matches `raw_name`, else CP437.
std::string entry_name_text(std::string_view raw_name, std::uint16_t flags,
                            std::span<const std::uint8_t> extra);

// Reads both sizes from the ZIP64 field of a local header's `extra`, for a
// header whose 32-bit size fields are saturated. Fails with "invalid Zip
// archive: Invalid Zip64 extra data field" when there is none.
Result<void> apply_local_zip64_sizes(std::span<const std::uint8_t> extra,
                                     std::uint64_t& uncompressed_size,
                                     std::uint64_t& compressed_size);

// The decompressed content of `entry`, read from `source` at its data
// offset and checked as ZipArchive::open_entry() checks it.
Result<EntryReader> open_entry_reader(std::shared_ptr<const ByteSource> source,
                                      const ZipEntry& entry);

}  // namespace tolmo::zip
