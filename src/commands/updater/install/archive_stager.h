// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/output_file.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/install/growing_archive.h"
#include "commands/updater/install/kept_entries.h"
#include "commands/updater/install/staged_entries.h"
#include "commands/updater/install/staging_space.h"
#include "commands/updater/transfer/archive_file.h"
#include "commands/updater/transfer/archive_watcher.h"
#include "platform/rooted_folder.h"
#include "zip/local_header.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {

struct StagerOptions {
  // Decoding threads; 0 stages nothing.
  unsigned threads = 1;
  // The archive's length when the catalogue gives it.
  std::optional<std::uint64_t> archive_size = {};
  // Starts writing each staged file to disk as soon as it is complete.
  bool start_writeback = false;
  // Reads the staging folder's free space; empty: read_free_space().
  FreeSpaceReading free_space = {};
  // The validator of the resume record of an archive file an earlier run
  // left: the entries that run kept for it (kept_entries.h) are taken up
  // for the bytes the download keeps, rather than decoded again.
  std::optional<std::string> kept_validator = {};
};

// Follows an archive file while the download writes it and decodes its
// entries into the folder `folder_name` of `staging` (the launcher's own:
// made a real folder, a link there replaced) as their bytes arrive: a walk of the local headers
// (zip/local_header.h) finds each entry, and decoding threads read the
// growing file with pread, each waiting until the bytes it needs are
// written. grown() and restarted() only hand a count over and wake a
// waiting thread: the download never waits for decoding.
//
// Stored and Deflate entries whose sizes the local header gives are staged;
// anything else, and anything after a header whose successor cannot be
// found, is left to the pass over the complete file. An entry is staged
// only while the disk keeps room for it and for the rest of the archive
// (staging_space.h).
// A failure while staging (a checksum that does not match, a full disk)
// only ends the staging: the pass over the complete file meets the same
// problem and reports it in its own words.
//
// restarted() voids every entry staged before. A stager destroyed without
// finish() or keep() deletes what it staged, and the folder.
//
// Entries an earlier run kept are used where the walk meets them, within
// the bytes the download first says the file holds (the kept part of a
// continued archive) and before any restart, each once its staged file's
// size and CRC-32 prove it; any other is decoded as usual.
class ArchiveStager final : public ArchiveWatcher, private ArchiveArrival {
 public:
  ArchiveStager(ArchivePlace archive, platform::RootedFolder staging, std::string folder_name,
                StagerOptions options);
  ~ArchiveStager() override;
  ArchiveStager(const ArchiveStager&) = delete;
  ArchiveStager& operator=(const ArchiveStager&) = delete;

  void grown(std::uint64_t bytes) override;
  void restarted() override;

  // The archive is complete: lets the entries being decoded finish, takes
  // up no new one, and hands over what was staged.
  StagedEntries finish();

  // The download stopped and its file stays for a later run: what was
  // staged is kept in the folder with an index naming `validator`
  // (kept_entries.h); nothing is decoded any more.
  Result<void> keep(const std::string& validator);

 private:
  struct Tools;

  void work(unsigned number);
  void stage(const zip::ZipEntry& entry, std::uint64_t generation,
             const std::shared_ptr<GrowingArchive>& file, Tools& tools);
  Result<void> wait_for(std::uint64_t generation, std::uint64_t end) override;
  void stop();

  const ArchivePlace m_archive;
  const platform::RootedFolder m_staging;
  const std::string m_folder_name;
  const StagerOptions m_options;
  StagingSpace m_space;

  std::mutex m_mutex;
  // One per decoding thread, so that bytes arriving wake only a thread
  // whose bytes are in.
  struct Waiter {
    std::condition_variable wake;
    std::uint64_t wanted = UINT64_MAX;  // the byte count it waits for
  };
  void wait(std::unique_lock<std::mutex>& lock, std::uint64_t wanted);
  void wake_all();
  std::unique_ptr<Waiter[]> m_waiters;
  std::condition_variable m_idle;  // an entry finished decoding
  std::uint64_t m_generation = 0;
  std::uint64_t m_available = 0;  // of the current generation
  bool m_grown = false;           // in the current generation
  // The smallest byte count a waiting thread waits for; UINT64_MAX: none.
  std::uint64_t m_wanted = UINT64_MAX;
  bool m_complete = false;  // the archive is whole: nothing more arrives
  bool m_finishing = false;
  bool m_stopping = false;
  // The walk of the current generation.
  std::uint64_t m_walk_generation = 0;
  zip::LocalHeaderWalker m_walker;
  bool m_walk_ended = false;
  std::shared_ptr<GrowingArchive> m_file;
  unsigned m_decoding = 0;
  std::uint64_t m_next_name = 0;
  std::mutex m_folder_mutex;
  std::optional<platform::RootedFolder> m_folder;  // once made, under m_folder_mutex
  // The folder of staged files once made, read under m_folder_mutex; null
  // before. Its address does not change once it is made.
  const platform::RootedFolder* staged_folder();
  bool m_finished = false;
  StagedEntries m_staged;  // of the current generation
  // What an earlier run kept, by local header offset, until the walk meets
  // it (generation 0 only), and the bytes it may lie within.
  std::unordered_map<std::uint64_t, KeptEntry> m_kept;
  std::uint64_t m_adoptable = 0;
  bool m_first_grown = false;
  void drop_kept();  // under m_mutex: deletes what is left of m_kept
  std::vector<std::thread> m_threads;
};

}  // namespace tolmo::updater
