// SPDX-License-Identifier: MIT
#include "zip/local_header.h"

#include <array>
#include <string_view>
#include <vector>

#include "zip/records.h"

namespace tolmo::zip {

namespace {

// Parses one local header per call in two reads: the fixed part, which gives the lengths, then the
// name and extra field. The cursor moves only once an entry is complete, so after NeedMore the
// same header is parsed again from its start. End is final: later calls return it without reading.
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

}  // namespace

LocalHeaderWalker::Step LocalHeaderWalker::next(const ByteSource& source, std::uint64_t available,
                                                ZipEntry& out) {
  auto end = [&] {
    m_ended = true;
    return Step::End;
  };
  if (m_ended) return Step::End;
  const std::uint64_t offset = m_cursor;
  // The cursor comes from sizes the archive claims, so it can lie near UINT64_MAX, where the sums
  // below would wrap.
  if (offset > UINT64_MAX - kLocalHeaderSize) return end();
  if (available < offset + kLocalHeaderSize) {
    m_needed = offset + kLocalHeaderSize;
    return Step::NeedMore;
  }
  std::array<std::uint8_t, kLocalHeaderSize> fixed{};
  if (!source.read_exact(offset, fixed)) return end();
  const std::uint8_t* p = fixed.data();
  if (le32(p) != kLocalHeaderSignature) return end();
  const std::uint16_t flags = le16(p + 6);
  if (flags & kDataDescriptorFlag) return end();
  const std::size_t name_size = le16(p + kLocalNameLengthOffset);
  const std::size_t extra_size = le16(p + kLocalExtraLengthOffset);
  const std::uint64_t tail_end = offset + kLocalHeaderSize + name_size + extra_size;
  // needed() can rise twice for one header: at offset 0 with an 8-byte name and 20 extra bytes,
  // first 30, then 58.
  if (available < tail_end) {
    m_needed = tail_end;
    return Step::NeedMore;
  }
  std::vector<std::uint8_t> tail(name_size + extra_size);
  if (!source.read_exact(offset + kLocalHeaderSize, tail)) return end();
  const std::string_view raw_name(reinterpret_cast<const char*>(tail.data()), name_size);
  const std::span<const std::uint8_t> extra = std::span(tail).subspan(name_size);

  ZipEntry entry;
  entry.flags = flags;
  entry.method = le16(p + 8);
  entry.crc32 = le32(p + 14);
  entry.compressed_size = le32(p + 18);
  entry.uncompressed_size = le32(p + 22);
  if (entry.compressed_size == kSaturated32 || entry.uncompressed_size == kSaturated32) {
    if (!apply_local_zip64_sizes(extra, entry.uncompressed_size, entry.compressed_size)) {
      return end();
    }
  }
  entry.local_header_offset = offset;
  entry.data_offset = tail_end;
  // Without this the cursor could wrap round to an earlier offset.
  if (entry.compressed_size > UINT64_MAX - tail_end) return end();
  entry.name = entry_name_text(raw_name, flags, extra);
  // The data need not have arrived: a cursor beyond `available` gives NeedMore on the next call.
  m_cursor = tail_end + entry.compressed_size;
  out = std::move(entry);
  return Step::Entry;
}

}  // namespace tolmo::zip
