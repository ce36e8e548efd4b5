// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/output_file.h"
#include "commands/updater/install/kept_entries.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// Files decoded from an archive before it was complete, each as its local
// header described it, waiting in the staging folder to be put in place.
// A file not taken is deleted with this set (or by clear()).
class StagedEntries {
 public:
  struct Staged {
    zip::ZipEntry entry;       // as the local header has it
    OutputFile file;           // closed; put in place by commit_to()
    std::uint64_t number = 0;  // its name in the staging folder
  };

  StagedEntries() = default;
  StagedEntries(StagedEntries&&) noexcept = default;
  StagedEntries& operator=(StagedEntries&&) noexcept = default;

  void add(Staged staged);
  // The staged file of `entry` (a central-directory record), when one was
  // staged from the local header at its offset and that header said all
  // the record says: name, method, flags, CRC-32, sizes and data offset.
  std::optional<OutputFile> take(const zip::ZipEntry& entry);
  // Deletes every file not taken.
  void clear() { m_entries.clear(); }
  // Leaves every file not taken where it is (OutputFile::keep()), and says
  // what each holds, for a later run to take them up (kept_entries.h).
  std::vector<KeptEntry> keep_all();
  bool empty() const { return m_entries.empty(); }
  std::size_t size() const { return m_entries.size(); }

 private:
  std::unordered_map<std::uint64_t, Staged> m_entries;  // by local header offset
};

}  // namespace tolmo::updater
