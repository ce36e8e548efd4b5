// SPDX-License-Identifier: MIT
#include "zip/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#include "zip/cp437.h"
#include "zip/decoders.h"
#include "zip/records.h"

namespace tolmo::zip {

namespace {

// Record signatures ("PK" followed by two record-type bytes, little-endian).
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

// Fixed record sizes, without their variable-length tails.
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxCommentSize = 65535;
// How many bytes may follow the end record and its comment (other readers
// accept padding and appended data there).
constexpr std::size_t kTrailingSlack = 65536;
// The most read at once when reading local headers at open.
constexpr std::size_t kHeaderWindow = 64 * 1024;

// Extra field tags.
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint16_t kUnicodePathExtraTag = 0x7075;  // Info-ZIP

// General purpose flag bits: 1, an LZMA stream ends with an end marker;
// 11, name and comment are UTF-8.
constexpr std::uint16_t kLzmaEndMarkerFlag = 0x0002;
constexpr std::uint16_t kUtf8Flag = 0x0800;

// 32- and 16-bit fields holding these values defer to the ZIP64 records.
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kSaturated16 = 0xFFFF;

constexpr const char* kInvalidCentralHeader =
    "invalid Zip archive: Invalid Central Directory header";
constexpr const char* kInvalidZip64Extra = "invalid Zip archive: Invalid Zip64 extra data field";
constexpr const char* kInvalidLocalHeader = "invalid Zip archive: Invalid local file header";
constexpr const char* kOverlappingEntries = "invalid Zip archive: Overlapping entries";
constexpr const char* kEntryOverlapsDirectory =
    "invalid Zip archive: Entry overlaps the central directory";
constexpr const char* kMultiDisk =
    "unsupported Zip archive: Support for multi-disk files is not implemented";

// Reads the directory sequentially through a buffer, never past `end`.
class DirectoryCursor {
 public:
  DirectoryCursor(const ByteSource& source, std::uint64_t offset, std::uint64_t end)
      : m_source(source), m_offset(offset), m_end(end) {}

  // The next `n` bytes, valid until the next call; fails when they would
  // reach past the end of the directory area.
  Result<const std::uint8_t*> take(std::size_t n) {
    if (m_pos + n > m_buffer.size()) {
      std::size_t keep = m_buffer.size() - m_pos;
      std::uint64_t file_pos = m_offset;
      std::uint64_t available = m_end - file_pos;
      if (n - keep > available) return Err(kInvalidCentralHeader);
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(available, std::max<std::size_t>(n - keep, 64 * 1024)));
      std::vector<std::uint8_t> next(keep + want);
      if (keep > 0) std::memcpy(next.data(), m_buffer.data() + m_pos, keep);
      TRY(m_source.read_exact(file_pos, std::span(next.data() + keep, want)));
      m_offset += want;
      m_buffer = std::move(next);
      m_pos = 0;
    }
    const std::uint8_t* p = m_buffer.data() + m_pos;
    m_pos += n;
    return p;
  }

 private:
  const ByteSource& m_source;
  std::uint64_t m_offset;  // file position of the end of m_buffer
  std::uint64_t m_end;
  std::vector<std::uint8_t> m_buffer;
  std::size_t m_pos = 0;
};

// Where the central directory is, from an accepted end record.
struct DirectoryLocation {
  std::uint64_t entries;
  std::uint64_t offset;  // in the file, `shift` included
  std::uint64_t size;
  // Added to every offset the archive states: the length of a stub put in
  // front of an archive whose offsets count from its own start.
  std::uint64_t shift;
  std::uint64_t records_end;  // the end of the end record and its comment
  std::string comment;
};

enum class Verdict { Accepted, Rejected, MultiDisk };

// How far a candidate end record is trusted: Exact, its comment ends at the
// end of the file; Trailing, bytes follow it. Stated, the directory stands
// at the offset the record states; Shifted, at that offset moved by the
// difference between where the directory actually ends (right before the
// record) and where the record says it ends.
enum class Tail { Exact, Trailing };
enum class Placement { Stated, Shifted };

// Judges one end-of-central-directory candidate at `end_pos`; `record` runs
// from it to the end of the searched tail of the file.
Result<Verdict> judge_end_record(const ByteSource& source, std::uint64_t end_pos,
                                 std::span<const std::uint8_t> record, Tail tail,
                                 Placement placement, DirectoryLocation& location) {
  const std::uint8_t* p = record.data();
  std::uint16_t disk = le16(p + 4);
  std::uint16_t directory_disk = le16(p + 6);
  std::uint16_t disk_entries = le16(p + 8);
  std::uint64_t entries = le16(p + 10);
  std::uint64_t size = le32(p + 12);
  std::uint64_t offset = le32(p + 16);
  std::size_t comment_size = le16(p + 20);
  if (tail == Tail::Exact ? kEndSize + comment_size != record.size()
                          : kEndSize + comment_size >= record.size()) {
    return Verdict::Rejected;
  }

  bool multi_disk = disk != 0 || directory_disk != 0 || disk_entries != entries;
  std::uint64_t directory_end = end_pos;

  // A ZIP64 locator right before the end record points to the ZIP64 end
  // record, whose values replace the 16- and 32-bit ones.
  if (end_pos >= kZip64LocatorSize) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    TRY(source.read_exact(end_pos - kZip64LocatorSize, locator));
    if (le32(locator.data()) == kZip64LocatorSignature) {
      std::uint64_t zip64_end_pos = le64(locator.data() + 8);
      std::uint32_t total_disks = le32(locator.data() + 16);
      if (zip64_end_pos > end_pos - kZip64LocatorSize ||
          end_pos - kZip64LocatorSize - zip64_end_pos < kZip64EndSize) {
        return Verdict::Rejected;
      }
      std::array<std::uint8_t, kZip64EndSize> zip64{};
      TRY(source.read_exact(zip64_end_pos, zip64));
      if (le32(zip64.data()) != kZip64EndSignature) return Verdict::Rejected;
      std::uint32_t disk64 = le32(zip64.data() + 16);
      std::uint32_t directory_disk64 = le32(zip64.data() + 20);
      std::uint64_t disk_entries64 = le64(zip64.data() + 24);
      entries = le64(zip64.data() + 32);
      size = le64(zip64.data() + 40);
      offset = le64(zip64.data() + 48);
      multi_disk =
          disk64 != 0 || directory_disk64 != 0 || disk_entries64 != entries || total_disks > 1;
      directory_end = zip64_end_pos;
    }
  }

  if (offset > directory_end || size > directory_end - offset) return Verdict::Rejected;
  std::uint64_t shift = 0;
  if (placement == Placement::Shifted) {
    shift = directory_end - offset - size;
    // Nothing to shift, or no record to confirm it by.
    if (shift == 0 || entries == 0) return Verdict::Rejected;
  } else if (tail == Tail::Trailing && offset + size != directory_end) {
    // With bytes after it, a record counts only when the directory it
    // names ends right before it.
    return Verdict::Rejected;
  }
  // Every directory record takes at least 46 bytes.
  if (entries > size / kCentralHeaderSize) return Verdict::Rejected;
  if (entries > 0) {
    std::array<std::uint8_t, 4> signature{};
    TRY(source.read_exact(offset + shift, signature));
    if (le32(signature.data()) != kCentralHeaderSignature) return Verdict::Rejected;
  }
  if (multi_disk) return Verdict::MultiDisk;
  location.entries = entries;
  location.offset = offset + shift;
  location.size = size;
  location.shift = shift;
  location.records_end = end_pos + kEndSize + comment_size;
  location.comment.assign(reinterpret_cast<const char*>(p + kEndSize), comment_size);
  return Verdict::Accepted;
}

// Finds the end record in the last kEndSize + kMaxCommentSize +
// kTrailingSlack bytes of the file. Candidates are tried in rounds, each
// from the end of the file backwards, so that whatever a stricter round
// accepts wins over a looser one: a record ending the file with its
// directory at the stated offset (the plain layout), the same with a stub in
// front, then records followed by other bytes, stated and shifted.
//
// Only the bytes from `held_from` on are searched when that is less.
Result<DirectoryLocation> find_directory(const ByteSource& source, std::uint64_t held_from = 0) {
  std::uint64_t file_size = source.size();
  if (file_size < kEndSize) return Err(kNoEndRecord);
  std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize + kTrailingSlack));
  if (held_from > file_size - tail_size) {
    tail_size = static_cast<std::size_t>(file_size - std::min(held_from, file_size - kEndSize));
  }
  std::uint64_t tail_pos = file_size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  TRY(source.read_exact(tail_pos, tail));

  bool saw_multi_disk = false;
  DirectoryLocation location;
  for (Tail kind : {Tail::Exact, Tail::Trailing}) {
    for (Placement placement : {Placement::Stated, Placement::Shifted}) {
      for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (le32(tail.data() + i) != kEndSignature) continue;
        TRY_ASSIGN(Verdict verdict,
                   judge_end_record(source, tail_pos + i, std::span(tail).subspan(i), kind,
                                    placement, location));
        if (verdict == Verdict::Accepted) return location;
        if (verdict == Verdict::MultiDisk) saw_multi_disk = true;
      }
    }
  }
  return Err(saw_multi_disk ? kMultiDisk : kNoEndRecord);
}

// Applies the ZIP64 extended information field: it holds, in this order,
// only those of the uncompressed size, compressed size, local header offset
// and disk number whose fixed-size field is saturated.
Result<void> apply_zip64_extra(ZipEntry& entry, std::span<const std::uint8_t> data,
                               bool disk_saturated) {
  std::size_t pos = 0;
  auto take64 = [&](std::uint64_t& field) -> Result<void> {
    if (data.size() - pos < 8) return Err(kInvalidZip64Extra);
    field = le64(data.data() + pos);
    pos += 8;
    return {};
  };
  if (entry.uncompressed_size == kSaturated32) TRY(take64(entry.uncompressed_size));
  if (entry.compressed_size == kSaturated32) TRY(take64(entry.compressed_size));
  if (entry.local_header_offset == kSaturated32) TRY(take64(entry.local_header_offset));
  if (disk_saturated && data.size() - pos < 4) return Err(kInvalidZip64Extra);
  return {};
}

struct ParsedExtra {
  bool has_zip64 = false;
  std::span<const std::uint8_t> zip64;
  std::string unicode_name;
  bool has_unicode_name = false;
};

ParsedExtra parse_extra(std::span<const std::uint8_t> extra, std::string_view raw_name) {
  ParsedExtra parsed;
  std::size_t pos = 0;
  while (extra.size() - pos >= 4) {
    std::uint16_t tag = le16(extra.data() + pos);
    std::size_t size = le16(extra.data() + pos + 2);
    pos += 4;
    if (size > extra.size() - pos) break;  // a damaged tail is ignored, as other readers do
    auto data = extra.subspan(pos, size);
    if (tag == kZip64ExtraTag && !parsed.has_zip64) {
      parsed.has_zip64 = true;
      parsed.zip64 = data;
    } else if (tag == kUnicodePathExtraTag && size >= 5 && data[0] == 1) {
      // Version 1, CRC-32 of the stored name, then the name in UTF-8. The
      // field only counts while it describes the stored name.
      std::uint32_t name_crc = le32(data.data() + 1);
      auto actual = static_cast<std::uint32_t>(
          crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
      if (name_crc == actual) {
        parsed.has_unicode_name = true;
        parsed.unicode_name.assign(reinterpret_cast<const char*>(data.data() + 5), size - 5);
      }
    }
    pos += size;
  }
  return parsed;
}

std::string name_text(std::string_view raw_name, std::uint16_t flags, const ParsedExtra& extra) {
  if (flags & kUtf8Flag) return utf8_lossy(raw_name);
  if (extra.has_unicode_name) return utf8_lossy(extra.unicode_name);
  return cp437_to_utf8(raw_name);
}

Result<std::vector<ZipEntry>> read_directory(const ByteSource& source,
                                             const DirectoryLocation& location) {
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(location.entries));
  DirectoryCursor cursor(source, location.offset, location.offset + location.size);
  for (std::uint64_t i = 0; i < location.entries; ++i) {
    TRY_ASSIGN(const std::uint8_t* p, cursor.take(kCentralHeaderSize));
    if (le32(p) != kCentralHeaderSignature) return Err(kInvalidCentralHeader);
    ZipEntry entry;
    entry.flags = le16(p + 8);
    entry.method = le16(p + 10);
    entry.crc32 = le32(p + 16);
    entry.compressed_size = le32(p + 20);
    entry.uncompressed_size = le32(p + 24);
    std::size_t name_size = le16(p + 28);
    std::size_t extra_size = le16(p + 30);
    std::size_t comment_size = le16(p + 32);
    bool disk_saturated = le16(p + 34) == kSaturated16;
    entry.local_header_offset = le32(p + 42);

    TRY_ASSIGN(const std::uint8_t* tail, cursor.take(name_size + extra_size + comment_size));
    std::string_view raw_name(reinterpret_cast<const char*>(tail), name_size);
    ParsedExtra extra = parse_extra(std::span(tail + name_size, extra_size), raw_name);
    if (extra.has_zip64) {
      TRY(apply_zip64_extra(entry, extra.zip64, disk_saturated));
    }
    // Past any stub in front (an offset this large names no header anyway).
    entry.local_header_offset = entry.local_header_offset > UINT64_MAX - location.shift
                                    ? UINT64_MAX
                                    : entry.local_header_offset + location.shift;
    entry.name = name_text(raw_name, entry.flags, extra);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads each entry's local header for where its data starts, and refuses
// an archive whose entries' bytes (from the local header to the end of the
// data) overlap one another or the directory and end records: overlapping
// entries let a small archive expand to any size, the same bytes counted
// again by every entry that points at them. Data descriptors after the data
// are not counted; a descriptor's bytes give no decoder more input.
Result<void> locate_entry_data(const ByteSource& source, std::vector<ZipEntry>& entries,
                               const DirectoryLocation& location) {
  // In file order, so that headers near each other come from one read of
  // up to kHeaderWindow bytes rather than one read each.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  std::uint64_t file_size = source.size();
  std::vector<std::uint8_t> window;
  std::uint64_t window_pos = 0;
  std::uint64_t previous_end = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    ZipEntry& entry = entries[order[k]];
    std::uint64_t offset = entry.local_header_offset;
    if (offset > file_size || file_size - offset < kLocalHeaderSize) {
      return Err(kInvalidLocalHeader);
    }
    if (offset < window_pos || offset + kLocalHeaderSize > window_pos + window.size()) {
      // Up to the end of the last header that fits in the window.
      std::uint64_t end = offset + kLocalHeaderSize;
      for (std::size_t j = k + 1; j < order.size(); ++j) {
        std::uint64_t next = entries[order[j]].local_header_offset;
        if (next > file_size - kLocalHeaderSize ||
            next + kLocalHeaderSize - offset > kHeaderWindow) {
          break;
        }
        end = next + kLocalHeaderSize;
      }
      window.resize(static_cast<std::size_t>(end - offset));
      window_pos = offset;
      auto read = source.read_exact(offset, window);
      if (!read) {
        window.clear();
        return Err(kInvalidLocalHeader);
      }
    }
    const std::uint8_t* header = window.data() + (offset - window_pos);
    if (le32(header) != kLocalHeaderSignature) return Err(kInvalidLocalHeader);
    std::uint64_t data_offset = offset + kLocalHeaderSize + le16(header + kLocalNameLengthOffset) +
                                le16(header + kLocalExtraLengthOffset);
    if (data_offset > file_size || entry.compressed_size > file_size - data_offset) {
      return Err(kInvalidLocalHeader);
    }
    entry.data_offset = data_offset;
    std::uint64_t end = data_offset + entry.compressed_size;
    if (k > 0 && offset < previous_end) return Err(kOverlappingEntries);
    if (offset < location.records_end && location.offset < end) {
      return Err(kEntryOverlapsDirectory);
    }
    previous_end = end;
  }
  return {};
}

}  // namespace

Result<ZipArchive> ZipArchive::open(std::shared_ptr<const ByteSource> source) {
  TRY_ASSIGN(DirectoryLocation location, find_directory(*source));
  ZipArchive archive;
  TRY_ASSIGN(archive.m_entries, read_directory(*source, location));
  TRY(locate_entry_data(*source, archive.m_entries, location));
  archive.m_comment = std::move(location.comment);
  archive.m_source = std::move(source);
  return archive;
}

Result<CentralDirectory> read_central_directory(const ByteSource& source, std::uint64_t held_from) {
  TRY_ASSIGN(DirectoryLocation location, find_directory(source, held_from));
  CentralDirectory directory;
  TRY_ASSIGN(directory.entries, read_directory(source, location));
  directory.offset = location.offset;
  directory.records_end = location.records_end;
  for (const ZipEntry& entry : directory.entries) {
    if (entry.local_header_offset >= directory.offset) return Err(kEntryOverlapsDirectory);
  }
  return directory;
}

std::string entry_name_text(std::string_view raw_name, std::uint16_t flags,
                            std::span<const std::uint8_t> extra) {
  return name_text(raw_name, flags, parse_extra(extra, raw_name));
}

Result<void> apply_local_zip64_sizes(std::span<const std::uint8_t> extra,
                                     std::uint64_t& uncompressed_size,
                                     std::uint64_t& compressed_size) {
  ParsedExtra parsed = parse_extra(extra, {});
  if (!parsed.has_zip64) return Err(kInvalidZip64Extra);
  // A local header's field holds both sizes whenever it is there.
  if (parsed.zip64.size() < 16) return Err(kInvalidZip64Extra);
  uncompressed_size = le64(parsed.zip64.data());
  compressed_size = le64(parsed.zip64.data() + 8);
  return {};
}

Result<EntryReader> open_entry_reader(std::shared_ptr<const ByteSource> source,
                                      const ZipEntry& entry) {
  if (entry.encrypted()) return Err(kPasswordRequired);
  if (!is_supported_method(entry.method)) return Err(kMethodNotSupported);

  auto input = std::make_unique<CompressedInput>(std::move(source), entry.data_offset,
                                                 entry.compressed_size);
  TRY_ASSIGN(auto decoder, make_decoder(entry.method, std::move(input), entry.uncompressed_size,
                                        (entry.flags & kLzmaEndMarkerFlag) != 0));
  return EntryReader(std::move(decoder), entry.crc32, entry.uncompressed_size);
}

Result<EntryReader> ZipArchive::open_entry(std::size_t index) const {
  return open_entry_reader(m_source, m_entries[index]);
}

Result<void> ZipArchive::read_raw(std::size_t index, std::span<std::uint8_t> out) const {
  return m_source->read_exact(m_entries[index].data_offset, out);
}

}  // namespace tolmo::zip
