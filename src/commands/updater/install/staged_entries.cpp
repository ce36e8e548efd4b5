// SPDX-License-Identifier: MIT
#include "commands/updater/install/staged_entries.h"

#include <utility>

namespace tolmo::updater {

void StagedEntries::add(Staged staged) {
  const std::uint64_t offset = staged.entry.local_header_offset;
  m_entries.insert_or_assign(offset, std::move(staged));
}

std::optional<OutputFile> StagedEntries::take(const zip::ZipEntry& entry) {
  auto it = m_entries.find(entry.local_header_offset);
  if (it == m_entries.end()) return std::nullopt;
  const zip::ZipEntry& local = it->second.entry;
  // The local header's flags may differ from the record's in bits that do
  // not change the content; encryption and the method do.
  if (local.name != entry.name || local.method != entry.method ||
      local.encrypted() != entry.encrypted() || local.crc32 != entry.crc32 ||
      local.compressed_size != entry.compressed_size ||
      local.uncompressed_size != entry.uncompressed_size ||
      local.data_offset != entry.data_offset) {
    return std::nullopt;
  }
  OutputFile file = std::move(it->second.file);
  m_entries.erase(it);
  return file;
}

std::vector<KeptEntry> StagedEntries::keep_all() {
  std::vector<KeptEntry> kept;
  kept.reserve(m_entries.size());
  for (auto& [offset, staged] : m_entries) {
    staged.file.keep();
    kept.push_back({staged.entry, staged.number});
  }
  m_entries.clear();
  return kept;
}

}  // namespace tolmo::updater
