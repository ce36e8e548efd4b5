// SPDX-License-Identifier: MIT
#include "commands/updater/install/extraction.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/system_error.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/entry_preparer.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Entries are prepared by worker threads, several at a time, and put in
// place in central-directory order by the calling thread: each file is
// written under a temporary name by a worker (entry_preparer.h), and the
// calling thread renames it over its target and sends the entry's event,
// entry after entry. So events, texts and the files a failure leaves behind
// are those of extracting the entries one by one (only folders made in
// advance for entries past a failure may be left, empty), while decoding
// and file creation run on every core.
//
// Entries done by workers and waiting for their turn each hold a closed
// temporary file: at most kMaxAhead of them, their declared sizes together
// within the budget the settling gives (entry_settling.h), as entries that
// replace files hold space twice until they are put in place, where
// one-by-one extraction needs room for one entry.
constexpr std::size_t kMaxAhead = 256;

// Bytes a file entry holds on disk while it waits for its turn: its
// declared size (the reader never hands out more); none for a staged file,
// which held them before.
std::uint64_t held_bytes(const zip::ZipEntry& entry, bool staged) {
  if (staged || entry.is_directory() || is_skipped_entry_name(entry.name)) return 0;
  return entry.uncompressed_size;
}

// The apply of one settled archive.
class Extraction {
 public:
  Extraction(const zip::ZipArchive& zip, const GameFolder& game, bool start_writeback,
             SettledEntries settled)
      : m_zip(zip),
        m_game(game),
        m_held_budget(settled.held_budget),
        m_staged_flags(m_zip.entry_count(), 0),
        m_preparer(zip, game, start_writeback, flag_staged(std::move(settled.staged))),
        m_done(kMaxAhead) {}

  Result<void> run(unsigned workers, const ExtractProgress& progress) {
    running.threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) running.threads.emplace_back([this] { work(); });
    return commit_all(progress);
  }

 private:
  // Stops and joins the workers, on demand or however the calling thread
  // leaves; entries done past the one in hand are then dropped with their
  // temporary files.
  struct Workers {
    Extraction& extraction;
    std::vector<std::thread> threads;
    void stop() {
      {
        std::lock_guard lock(extraction.m_mutex);
        extraction.m_stopping = true;
      }
      extraction.m_room.notify_all();
      for (std::thread& thread : threads) thread.join();
      threads.clear();
      for (auto& slot : extraction.m_done) slot.reset();
    }
    ~Workers() { stop(); }
  };

  using Tools = EntryPreparer::Tools;

  // The calling thread: each entry in its turn, prepared here when no worker
  // runs, then put in place. A worker's failure is not taken as it stands:
  // the workers are stopped, their files dropped, and the entry prepared
  // again here, alone. So a failure that came of entries held ahead (a disk
  // filled by their temporary files, while putting them in place would
  // have freed the files they replace) is not reported, and what stays is
  // what extracting the entries one by one leaves. The rest then goes one by
  // one as well: a disk that filled once is nearly full.
  //
  // A staged entry has nothing left to decode: the calling thread takes it
  // up itself, and the workers pass it by.
  Result<void> commit_all(const ExtractProgress& progress) {
    const std::uint64_t total = m_zip.entry_count();
    bool parallel = !running.threads.empty();
    std::optional<Tools> tools;
    if (!parallel || m_any_staged) tools.emplace();
    // The folders staged files are renamed into.
    ParentMaker staged_parents;
    for (std::size_t i = 0; i < m_zip.entry_count(); ++i) {
      Result<EntryOutcome> outcome = Err("");
      if (parallel && m_staged_flags[i]) {
        outcome = m_preparer.prepare(i, *tools);
        passed(i);
      } else {
        outcome = parallel ? take_done(i) : m_preparer.prepare(i, *tools);
      }
      if (!outcome && parallel) {
        running.stop();
        parallel = false;
        tools.emplace();
        outcome = m_preparer.prepare(i, *tools);
      }
      TRY(outcome);
      if (std::holds_alternative<Skip>(*outcome)) continue;
      if (auto* file = std::get_if<OutputFile>(&*outcome)) {
        Result<void> committed = commit(*file, i, staged_parents);
        if (!committed && m_staged_flags[i] && committed.error() == system_error_text(EXDEV)) {
          // The target's folder lies on another file system (a game folder
          // the player moved and linked back): decoded beside it instead.
          if (!tools) tools.emplace();
          {
            std::lock_guard lock(m_mutex);
            m_staged_flags[i] = 0;
          }
          TRY_ASSIGN(EntryOutcome again, m_preparer.prepare(i, *tools));
          if (auto* decoded = std::get_if<OutputFile>(&again)) committed = decoded->commit();
        }
        TRY(committed);
      } else {
        TRY(m_game.root.make_folders(m_zip.entry(i).name, m_game.links));
      }
      if (progress) {
        progress({ProgressPhase::Extracting, i + 1, total, extracting_message(i + 1, total)});
      }
    }
    return {};
  }

  // A file decoded beside its target is renamed within its folder; a
  // staged one, from the staging folder into the target's folder.
  Result<void> commit(OutputFile& file, std::size_t index, ParentMaker& parents) {
    if (!m_staged_flags[index]) return file.commit();
    const auto [folder, name] = split_entry_name(m_zip.entry(index).name);
    TRY_ASSIGN(const platform::RootedFolder* parent, parents.ensure(m_game, folder));
    return file.commit_to(parent->descriptor(), std::string(name));
  }

  // The calling thread is past `index`, which it took up itself.
  void passed(std::size_t index) {
    std::unique_lock lock(m_mutex);
    const bool workers_waited = !room_for_next_claim();
    m_next_commit = index + 1;
    const bool workers_wake = workers_waited && room_for_next_claim();
    lock.unlock();
    if (workers_wake) m_room.notify_all();
  }

  Result<EntryOutcome> take_done(std::size_t index) {
    std::unique_lock lock(m_mutex);
    std::optional<Result<EntryOutcome>>& slot = m_done[index % kMaxAhead];
    m_entry_done.wait(lock, [&] { return slot.has_value(); });
    Result<EntryOutcome> outcome = std::move(*slot);
    slot.reset();
    const bool workers_waited = !room_for_next_claim();
    m_next_commit = index + 1;
    m_held -= held_bytes(m_zip.entry(index), m_staged_flags[index]);
    const bool workers_wake = workers_waited && room_for_next_claim();
    lock.unlock();
    if (workers_wake) m_room.notify_all();
    return outcome;
  }

  // Whether a worker may take up entry m_next_claim: it is at most kMaxAhead
  // ahead of the entry being put in place, and the files held ahead stay
  // within the byte budget. The entry the calling thread waits for is always
  // taken, as one-by-one extraction would need room for it too. Under
  // m_mutex.
  bool room_for_next_claim() const {
    if (m_next_claim >= m_zip.entry_count()) return true;
    if (m_next_claim - m_next_commit >= kMaxAhead) return false;
    if (m_held == 0) return true;
    const std::uint64_t bytes = held_bytes(m_zip.entry(m_next_claim), m_staged_flags[m_next_claim]);
    return bytes <= m_held_budget && m_held <= m_held_budget - bytes;
  }

  // A worker: takes the next entries in order, as room_for_next_claim()
  // allows.
  void work() {
    Tools tools;
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(m_mutex);
        for (;;) {
          if (m_stopping) return;
          // Staged entries are the calling thread's.
          while (m_next_claim < m_zip.entry_count() && m_staged_flags[m_next_claim]) ++m_next_claim;
          if (m_next_claim >= m_zip.entry_count()) return;
          if (room_for_next_claim()) break;
          m_room.wait(lock);
        }
        index = m_next_claim++;
        m_held = saturating_add(m_held, held_bytes(m_zip.entry(index), m_staged_flags[index]));
      }
      Result<EntryOutcome> outcome = m_preparer.prepare(index, tools);
      bool awaited;
      {
        std::lock_guard lock(m_mutex);
        m_done[index % kMaxAhead] = std::move(outcome);
        awaited = index == m_next_commit;
      }
      // Only the entry the calling thread waits for is worth waking it:
      // one wake-up per entry would cost more than many entries take.
      if (awaited) m_entry_done.notify_one();
    }
  }

  // Notes which entries have a staged file, and hands the files on.
  StagedFiles flag_staged(StagedFiles staged) {
    for (std::size_t i = 0; i < staged.size(); ++i) {
      m_staged_flags[i] = staged[i].has_value();
      m_any_staged = m_any_staged || m_staged_flags[i];
    }
    return staged;
  }

  const zip::ZipArchive& m_zip;
  const GameFolder& m_game;
  const std::uint64_t m_held_budget;
  // Whether entry i was staged; flags change only on the calling thread,
  // for an entry no worker holds any more.
  std::vector<char> m_staged_flags;
  bool m_any_staged = false;
  EntryPreparer m_preparer;

  std::mutex m_mutex;
  std::condition_variable m_entry_done;  // the calling thread waits here
  std::condition_variable m_room;        // workers wait here
  std::size_t m_next_claim = 0;          // the next entry a worker takes up
  std::size_t m_next_commit = 0;         // the entry the calling thread waits for
  bool m_stopping = false;
  // Declared bytes of the files taken up and not yet put in place.
  std::uint64_t m_held = 0;
  // Entry i's outcome, once done, at i % kMaxAhead.
  std::vector<std::optional<Result<EntryOutcome>>> m_done;
  Workers running{*this, {}};  // last: stopped before the members they use go
};

}  // namespace

std::string extracting_message(std::uint64_t done, std::uint64_t total) {
  return "Extracting files\u2026 (" + std::to_string(done) + "/" + std::to_string(total) + ")";
}

Result<void> apply_entries(const zip::ZipArchive& zip, const GameFolder& game,
                           SettledEntries settled, unsigned workers, bool start_writeback,
                           const ExtractProgress& progress) {
  Extraction extraction(zip, game, start_writeback, std::move(settled));
  return extraction.run(workers, progress);
}

}  // namespace tolmo::updater
