// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/descriptor.h"
#include "base/result.h"
#include "platform/http_client.h"
#include "zip/byte_source.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// An archive on the content host read in pieces by range requests
// (range_request.h): its central directory from the end of the file, and
// single entries from the bytes of their local header and data.
//
// Blocking; any thread.

struct RemoteDirectory {
  std::uint64_t archive_size = 0;
  zip::CentralDirectory directory;
};

// The central directory: the last kFirstTail bytes (explicitly by offset
// when the catalogue gives the archive's length, else as a suffix range;
// a host that refuses a suffix is asked for its first byte to learn the
// length), then, when the directory begins before them, the bytes from
// where it begins: one or two requests for most archives. None when the
// host does not serve the ranges, or when what it serves is no readable
// directory: the archive is then taken whole. `fetched` grows by the body
// bytes received; `stop` ends the request under way, which fails with
// platform::kTransferStoppedText.
inline constexpr std::uint64_t kFirstTail = 16 * 1024;
Result<std::optional<RemoteDirectory>> fetch_remote_directory(
    platform::HttpClient& client, const std::string& url, std::optional<std::uint64_t> known_size,
    const platform::TransferLimits& limits, const std::stop_token& stop, std::uint64_t& fetched);

// Where an entry's bytes end in the file: the next entry's local header,
// or the directory, whichever comes first after its own header. Its data
// descriptor, if any, lies in between. `starts` holds every entry's local
// header offset, sorted.
std::uint64_t entry_span_end(const zip::CentralDirectory& directory,
                             std::span<const std::uint64_t> starts, std::uint64_t header_offset);

// The bytes of a file from `first` to `first + size - 1` kept in a file of
// their own (a range answer), read at the offsets of the whole file.
class OffsetFileSource final : public zip::ByteSource {
 public:
  // The file open at `file`, taken over.
  static Result<std::shared_ptr<OffsetFileSource>> adopt(Descriptor file, std::uint64_t first);
  std::uint64_t size() const override { return m_first + m_file->size(); }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  OffsetFileSource(std::unique_ptr<zip::FileSource> file, std::uint64_t first)
      : m_file(std::move(file)), m_first(first) {}
  std::unique_ptr<zip::FileSource> m_file;
  std::uint64_t m_first;
};

// Decodes `entry` (a central-directory record) from `source`, which holds
// its local header and data: the header is read for where the data begins,
// and the content is checked against the record's CRC-32 and size as it
// goes to `sink`. Fails with the ZIP reader's texts.
using EntrySink = std::function<Result<void>(std::span<const std::uint8_t>)>;
Result<void> decode_entry(std::shared_ptr<const zip::ByteSource> source, const zip::ZipEntry& entry,
                          std::uint64_t span_end, const EntrySink& sink,
                          std::uint64_t* data_offset = nullptr);

}  // namespace tolmo::updater
