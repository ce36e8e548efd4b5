// SPDX-License-Identifier: MIT
#include "commands/updater/plan/remote_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/system_error.h"
#include "commands/updater/plan/range_request.h"
#include "zip/records.h"

namespace tolmo::updater {

namespace {

// Reads a ZIP archive piecemeal: first its central directory, from a tail of the file that grows
// towards the front until it parses, then single entries out of separately fetched ranges.
// Throughout, offsets are those of the whole archive, and the sources translate them to the bytes
// actually held. An empty optional means the archive cannot be read this way, while an error means
// a request itself failed. For an entry, `entry_span_end()` gives the limit that `decode_entry()`
// holds the local header and data against.
constexpr std::size_t kDecodeBuffer = 256 * 1024;
// Reads of a directory that ask for more: at most this many requests.
constexpr int kMaxDirectoryRequests = 4;
// A directory held in memory, at most (a million entries of a game archive
// take about 100 MB).
constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{256} << 20;

// Bytes first..last of the archive into memory; none when not served.
Result<std::optional<std::vector<std::uint8_t>>> fetch_bytes(
    platform::HttpClient& client, const std::string& url, const RangeSpec& range,
    const platform::TransferLimits& limits, const std::stop_token& stop, std::uint64_t& fetched,
    RangeReply& reply) {
  std::vector<std::uint8_t> bytes;
  // Bytes are counted as they arrive, so `fetched` also includes those of a body that is later
  // found too short or too long and dropped.
  TRY_ASSIGN(reply, fetch_range(client, url, range, limits, stop, [&](std::string_view chunk) {
               bytes.insert(bytes.end(), chunk.begin(), chunk.end());
               fetched += chunk.size();
               return Result<void>{};
             }));
  if (!reply.served) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

Result<std::optional<RemoteDirectory>> fetch_remote_directory(
    platform::HttpClient& client, const std::string& url, std::optional<std::uint64_t> known_size,
    const platform::TransferLimits& limits, const std::stop_token& stop, std::uint64_t& fetched) {
  const auto none = [] { return std::optional<RemoteDirectory>(); };
  RangeReply reply;
  std::optional<std::vector<std::uint8_t>> tail;
  std::uint64_t size = 0;
  if (known_size) {
    if (*known_size == 0) return none();
    size = *known_size;
    // With a known size of 100000 this asks for bytes 83616-99999; a file of 16384 bytes or less
    // is asked for from 0. The zero check above keeps `size - 1` from wrapping.
    const std::uint64_t first = size > kFirstTail ? size - kFirstTail : 0;
    TRY_ASSIGN(tail, fetch_bytes(client, url, RangeSpec::bytes(first, size - 1), limits, stop,
                                 fetched, reply));
    // A total other than the catalogue's means the host holds a different file, whose offsets
    // cannot be relied on.
    if (tail && reply.total != size) return none();
  } else {
    TRY_ASSIGN(tail, fetch_bytes(client, url, RangeSpec::suffix(kFirstTail), limits, stop, fetched,
                                 reply));
    if (!tail) {
      // Some hosts serve ranges but not suffixes: the length from one byte.
      RangeReply probe;
      TRY_ASSIGN(std::optional<std::vector<std::uint8_t>> first_byte,
                 fetch_bytes(client, url, RangeSpec::bytes(0, 0), limits, stop, fetched, probe));
      if (!first_byte) return none();
      size = probe.total;
      const std::uint64_t first = size > kFirstTail ? size - kFirstTail : 0;
      TRY_ASSIGN(tail, fetch_bytes(client, url, RangeSpec::bytes(first, size - 1), limits, stop,
                                   fetched, reply));
    } else {
      size = reply.total;
    }
  }
  if (!tail) return none();

  std::uint64_t held_from = reply.first;
  std::vector<std::uint8_t> held = std::move(*tail);
  // `held` is always the unbroken run of bytes from `held_from` to the end of the archive. Each
  // pass parses it afresh and, on failure, fetches what lies just before it.
  for (int request = 1;; ++request) {
    zip::TailSource source(size, held_from, held);
    Result<zip::CentralDirectory> directory = zip::read_central_directory(source, held_from);
    if (directory)
      return std::optional<RemoteDirectory>(RemoteDirectory{size, std::move(*directory)});
    std::optional<std::uint64_t> wanted = source.wanted_from();
    const std::uint64_t search_from =
        size > zip::kEndRecordSearch ? size - zip::kEndRecordSearch : 0;
    // The parser asked for nothing in particular, but the held tail does not yet cover the whole
    // stretch in which the end record may lie, so widen to that before giving up.
    if (!wanted && held_from > search_from) wanted = search_from;
    // Damaged, or asking for more than a directory can need: whole.
    if (!wanted || *wanted >= held_from || request >= kMaxDirectoryRequests ||
        size - *wanted > kMaxDirectoryBytes) {
      return none();
    }
    RangeReply more_reply;
    TRY_ASSIGN(std::optional<std::vector<std::uint8_t>> more,
               fetch_bytes(client, url, RangeSpec::bytes(*wanted, held_from - 1), limits, stop,
                           fetched, more_reply));
    // Pieces of two different files must not be joined, so the total has to stay the same from one
    // request to the next.
    if (!more || more_reply.total != size) return none();
    more->insert(more->end(), held.begin(), held.end());
    held = std::move(*more);
    held_from = *wanted;
  }
}

std::uint64_t entry_span_end(const zip::CentralDirectory& directory,
                             std::span<const std::uint64_t> starts, std::uint64_t header_offset) {
  // `upper_bound` steps past the entry's own offset and any duplicates of it. With starts 0, 500,
  // 900 and the directory at 1200, the entry at 500 ends at 900 and the one at 900 ends at 1200.
  auto next = std::upper_bound(starts.begin(), starts.end(), header_offset);
  return next == starts.end() ? directory.offset : std::min(*next, directory.offset);
}

Result<std::shared_ptr<OffsetFileSource>> OffsetFileSource::adopt(Descriptor file,
                                                                  std::uint64_t first) {
  TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, zip::FileSource::adopt(file.release()));
  return std::shared_ptr<OffsetFileSource>(new OffsetFileSource(std::move(bytes), first));
}

Result<void> OffsetFileSource::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // With `m_first` at 5000, offset 5030 reads byte 30 of the kept file. A lower offset is refused
  // because the subtraction below would wrap.
  if (offset < m_first) return Err(zip::kUnexpectedEndOfFile);
  return m_file->read_exact(offset - m_first, out);
}

Result<void> decode_entry(std::shared_ptr<const zip::ByteSource> source, const zip::ZipEntry& entry,
                          std::uint64_t span_end, const EntrySink& sink,
                          std::uint64_t* data_offset) {
  std::array<std::uint8_t, zip::kLocalHeaderSize> header{};
  TRY(source->read_exact(entry.local_header_offset, header));
  if (zip::le32(header.data()) != zip::kLocalHeaderSignature) {
    return Err(std::string("invalid Zip archive: Invalid local file header"));
  }
  zip::ZipEntry located = entry;
  // The name and extra lengths come from the local header, since they may differ from those in the
  // central directory. A header at 1000 with an 8-byte name and 4 extra bytes puts the data at
  // 1000 + 30 + 8 + 4 = 1042.
  located.data_offset = entry.local_header_offset + zip::kLocalHeaderSize +
                        zip::le16(header.data() + zip::kLocalNameLengthOffset) +
                        zip::le16(header.data() + zip::kLocalExtraLengthOffset);
  // Testing the offset first keeps the subtraction from wrapping, and comparing with the remainder
  // avoids a sum that a huge `compressed_size` could overflow.
  if (located.data_offset > span_end || entry.compressed_size > span_end - located.data_offset) {
    return Err(std::string("invalid Zip archive: Invalid local file header"));
  }
  if (data_offset) *data_offset = located.data_offset;
  TRY_ASSIGN(zip::EntryReader reader, zip::open_entry_reader(std::move(source), located));
  // The extra byte gives an empty entry a buffer that is not empty, so a read of 0 means the end
  // of the data and not a lack of room.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(kDecodeBuffer, entry.uncompressed_size + 1)));
  for (;;) {
    TRY_ASSIGN(std::size_t n, reader.read(buffer));
    if (n == 0) break;
    // The sink gets bytes before later reads have succeeded, so whatever it wrote must be
    // discarded when this function fails.
    TRY(sink(std::span<const std::uint8_t>(buffer).first(n)));
  }
  return {};
}

}  // namespace tolmo::updater
