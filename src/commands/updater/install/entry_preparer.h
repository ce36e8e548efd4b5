// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/result.h"
#include "commands/updater/install/entry_settling.h"
#include "commands/updater/install/game_folder.h"
#include "zip/whole_entry_decoder.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

// What the extraction does with an entry once it is prepared, in its turn.
struct Skip {};
struct MakeDirectory {};
using EntryOutcome = std::variant<Skip, MakeDirectory, OutputFile>;

// Prepares an archive's entries one by one, short of putting them in place
// (extraction.h does that, in order): the checks the archive's reader makes
// on opening an entry, then, for a file, its parent folders and its whole
// content, decoded and checked, in a closed temporary file beside its
// target (both reached beneath the game folder by its link rule); a staged file the central
// directory confirmed stands in for the decoding, once. Any number of threads at once, each with
// its own Tools and never two on one entry.
class EntryPreparer {
 public:
  // A thread's decoding tools, kept from entry to entry.
  struct Tools {
    Tools();
    ~Tools();
    zip::WholeEntryDecoder whole;
    std::unique_ptr<std::uint8_t[]> stream_buffer;
    ParentMaker parents;
  };

  EntryPreparer(const zip::ZipArchive& zip, const GameFolder& game, bool start_writeback,
                StagedFiles staged);

  // Anything thrown becomes the entry's failure.
  Result<EntryOutcome> prepare(std::size_t index, Tools& tools);

 private:
  Result<EntryOutcome> prepare_entry(std::size_t index, Tools& tools);
  bool reserve_whole(std::uint64_t bytes);
  void give_back_whole(std::uint64_t bytes);

  const zip::ZipArchive& m_zip;
  const GameFolder& m_game;
  const bool m_start_writeback;
  // Entry i's staged file, until a thread takes it up; each element is
  // touched only by the thread that prepares entry i.
  StagedFiles m_staged;
  std::mutex m_whole_mutex;
  std::uint64_t m_whole_in_use = 0;  // bytes of entries being decoded whole
};

}  // namespace tolmo::updater
