// SPDX-License-Identifier: MIT
// The local-header walk over arbitrary bytes, as over an archive that
// arrives in pieces: each header it hands out lies in the bytes given, the
// cursor only moves forward, a walk of bytes that grow finds exactly the
// headers a walk of the whole finds, and the content of each entry it finds
// is read through the entry reader as a streamed install reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/local_header.h"
#include "zip/zip_archive.h"

namespace {
// Output read per input, so that legal high-ratio streams stay quick.
constexpr std::uint64_t kOutputBudget = 16 << 20;

using tolmo::zip::LocalHeaderWalker;
using tolmo::zip::ZipEntry;

void check(const ZipEntry& entry, std::uint64_t available, std::uint64_t& previous_end) {
  if (entry.local_header_offset < previous_end || entry.local_header_offset + 30 > available ||
      entry.data_offset < entry.local_header_offset + 30 || entry.data_offset > available) {
    __builtin_trap();
  }
  previous_end = entry.data_offset + entry.compressed_size;
}

bool same(const ZipEntry& a, const ZipEntry& b) {
  return a.name == b.name && a.method == b.method && a.flags == b.flags && a.crc32 == b.crc32 &&
         a.compressed_size == b.compressed_size && a.uncompressed_size == b.uncompressed_size &&
         a.local_header_offset == b.local_header_offset && a.data_offset == b.data_offset;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmo::zip;
  auto source = std::make_shared<MemorySource>(std::span(data, size));

  std::vector<ZipEntry> whole;
  {
    LocalHeaderWalker walker;
    ZipEntry entry;
    std::uint64_t previous_end = 0;
    while (walker.next(*source, size, entry) == LocalHeaderWalker::Step::Entry) {
      check(entry, size, previous_end);
      whole.push_back(entry);
    }
  }

  // The same bytes arriving in pieces of 1 to 4096 bytes.
  std::vector<ZipEntry> pieces;
  {
    LocalHeaderWalker walker;
    ZipEntry entry;
    std::uint64_t previous_end = 0;
    std::uint64_t available = 0;
    std::uint32_t random = static_cast<std::uint32_t>(size) * 2654435761u;
    for (;;) {
      LocalHeaderWalker::Step step = walker.next(*source, available, entry);
      if (step == LocalHeaderWalker::Step::Entry) {
        check(entry, available, previous_end);
        pieces.push_back(entry);
        continue;
      }
      if (step == LocalHeaderWalker::Step::End || available == size) break;
      if (walker.needed() <= available) __builtin_trap();
      random = random * 1103515245u + 12345u;
      available = std::min<std::uint64_t>(size, available + 1 + (random >> 8) % 4096);
    }
  }
  if (whole.size() != pieces.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!same(whole[i], pieces[i])) __builtin_trap();
  }

  std::uint64_t produced = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (const ZipEntry& entry : whole) {
    auto reader = open_entry_reader(source, entry);
    if (!reader) continue;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      produced += *n;
      if (produced > kOutputBudget) return 0;
    }
  }
  return 0;
}
