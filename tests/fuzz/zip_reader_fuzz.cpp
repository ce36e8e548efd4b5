// SPDX-License-Identifier: MIT
// The ZIP reader over arbitrary bytes: open, check that the entries it
// accepted do not overlap, then read every entry whole. And the central
// directory alone read from the input's second half, as the update by
// entries reads it from a range answer: every entry it accepts begins
// before the directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zip/zip_archive.h"

namespace {
// Output read per input, so that legal high-ratio streams stay quick.
constexpr std::uint64_t kOutputBudget = 16 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmo::zip;
  auto archive = ZipArchive::open(std::make_shared<MemorySource>(std::span(data, size)));
  const std::size_t held_from = size / 2;
  TailSource tail(size, held_from, std::vector<std::uint8_t>(data + held_from, data + size));
  if (auto directory = read_central_directory(tail, held_from)) {
    for (const ZipEntry& entry : directory->entries) {
      if (entry.local_header_offset >= directory->offset) __builtin_trap();
    }
  }
  if (!archive) return 0;
  // An opened archive's entries lie in the input, each on bytes of its own
  // (overlapping entries would let a small input expand without bound).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const ZipEntry& entry = archive->entry(i);
    if (entry.data_offset < entry.local_header_offset + 30 || entry.data_offset > size ||
        entry.compressed_size > size - entry.data_offset) {
      __builtin_trap();
    }
    spans.emplace_back(entry.local_header_offset, entry.data_offset + entry.compressed_size);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) __builtin_trap();
  }
  std::vector<std::uint8_t> buffer(8192);
  std::uint64_t budget = kOutputBudget;
  for (std::size_t i = 0; i < archive->entry_count() && budget > 0; ++i) {
    const ZipEntry& entry = archive->entry(i);
    (void)entry.is_directory();
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    std::uint64_t produced = 0;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      produced += *n;
      if (produced > entry.uncompressed_size) __builtin_trap();  // the reader's bound
      if (*n > budget) {
        budget = 0;
        break;
      }
      budget -= *n;
    }
  }
  return 0;
}
