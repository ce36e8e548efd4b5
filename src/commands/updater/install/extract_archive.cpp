// SPDX-License-Identifier: MIT
#include "commands/updater/install/extract_archive.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
#include "commands/updater/folder/disk_space.h"
#include "zip/whole_entry_decoder.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Entries are decoded and written by worker threads, several at a time, and
// put in place in central-directory order by the calling thread: each file
// is written under a temporary name by a worker, and the calling thread
// renames it over its target and sends the entry's event, entry after entry.
// So events, texts and the files a failure leaves behind are those of
// extracting the entries one by one (only folders made in advance for
// entries past a failure may be left, empty), while decoding and file
// creation run on every core.
//
// A Deflate entry that shrank by more than a tenth, and whose compressed and
// decoded bytes together fit kWholeEntryLimit, is decoded whole by
// libdeflate, as long as all threads' whole entries stay within
// kWholeEntryBudget. Every other entry is streamed through 64 KiB pieces:
// a nearly incompressible entry is mostly stored blocks, which a stream
// copies as fast as a whole-buffer decoder, and its pieces stay in the
// processor's cache on their way from the archive to the file. Between
// entries each thread keeps at most kKeptBuffers. The peak therefore stays
// below about kWholeEntryBudget + threads x (kKeptBuffers + 0.5 MiB),
// whatever the archive's size.
constexpr std::uint64_t kWholeEntryLimit = 64 << 20;
constexpr std::uint64_t kWholeEntryBudget = 128 << 20;
constexpr std::size_t kKeptBuffers = 8 << 20;
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Entries done by workers and waiting for their turn; each holds a closed
// temporary file. Their declared sizes together stay within kHeldBudget, or
// within half of what the disk has left once the archive is applied, when
// that is less: entries that replace files hold space twice until they are
// put in place, where one-by-one extraction needs room for one entry.
constexpr std::size_t kMaxAhead = 256;
constexpr std::uint64_t kHeldBudget = 64 << 20;
constexpr unsigned kMaxWorkers = 4;

// Creates parent folders, remembering the last one made by this thread: game
// archives list the files of one folder together.
class ParentMaker {
 public:
  Result<void> ensure(const fs::path& dir) {
    if (m_have_last && dir == m_last) return {};
    TRY(make_directories(dir));
    m_last = dir;
    m_have_last = true;
    return {};
  }

 private:
  fs::path m_last;
  bool m_have_last = false;
};

// ASCII letters folded to lower case: a case-insensitive file system treats
// "A" and "a" as one name.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The components of an entry name that name something ("" and "." do not),
// as views into the name.
class Components {
 public:
  explicit Components(std::string_view name) : m_rest(name) {}
  std::optional<std::string_view> next() {
    while (m_more) {
      std::size_t slash = m_rest.find('/');
      std::string_view part = m_rest.substr(0, slash);
      if (slash == std::string_view::npos) {
        m_more = false;
      } else {
        m_rest.remove_prefix(slash + 1);
      }
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view m_rest;
  bool m_more = true;
};

// The folders an archive's names make, as a tree: each folder is its parent's
// number and its own name, a view into an entry name. So a folder costs one
// record however deep it lies, and a name is looked up in time proportional
// to its length.
class FolderTree {
 public:
  static constexpr std::size_t kRoot = 0;

  // The folder `name` inside `parent`, added when missing.
  std::size_t add(std::size_t parent, std::string_view name) {
    return m_folders.try_emplace(Key{parent, name}, m_folders.size() + 1).first->second;
  }
  std::optional<std::size_t> find(std::size_t parent, std::string_view name) const {
    auto it = m_folders.find(Key{parent, name});
    if (it == m_folders.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Key {
    std::size_t parent;
    std::string_view name;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::size_t hash = std::hash<std::size_t>()(key.parent) * 1099511628211u;
      for (char c : key.name) hash = (hash ^ static_cast<unsigned char>(fold(c))) * 1099511628211u;
      return hash;
    }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const {
      return a.parent == b.parent &&
             std::equal(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                        [](char x, char y) { return fold(x) == fold(y); });
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash, KeyEqual> m_folders;
};

// Whether the outcome of the archive depends on the order in which its
// entries reach the disk beyond what in-order renames keep: a file whose
// path is also a folder of another entry ("a" and "a/b"). Game archives have
// none; such an archive is extracted one entry at a time. Time and memory
// are proportional to the archive's directory.
bool needs_one_at_a_time(const zip::ZipArchive& zip) {
  FolderTree folders;
  // Each file's folder and own name, to be looked up once all folders are in.
  std::vector<std::pair<std::size_t, std::string_view>> files;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const std::string& name = zip.entry(i).name;
    if (is_skipped_entry_name(name)) continue;
    const bool directory = zip.entry(i).is_directory();
    Components components(name);
    std::size_t folder = FolderTree::kRoot;
    std::optional<std::string_view> part = components.next();
    while (part) {
      std::optional<std::string_view> following = components.next();
      if (!following && !directory) {
        files.emplace_back(folder, *part);
        break;
      }
      folder = folders.add(folder, *part);
      part = following;
    }
  }
  return std::any_of(files.begin(), files.end(), [&](const auto& file) {
    return folders.find(file.first, file.second).has_value();
  });
}

// The longest temporary name OutputFile::create() gives a file of this
// process beside its target: "." + tag + "-<pid>-<n>.tmp", with n counted
// at its widest (20 digits).
std::size_t longest_temporary_name() {
  static const std::size_t length =
      1 + kExtractionTemporaryTag.size() + 1 + std::to_string(::getpid()).size() + 1 + 20 + 4;
  return length;
}

// Refuses a name that no file system here can hold, before anything is
// written or any work is spent on it: a target path of PATH_MAX bytes or
// more, or a component longer than NAME_MAX; for a file, the same of the
// temporary file it is written under in its target's folder. Fails as the
// system would.
Result<void> check_name_fits(const fs::path& install_dir, std::string_view name, bool file) {
  const std::size_t base = install_dir.native().size() + 1;
  if (base + name.size() >= PATH_MAX) return Err(system_error_text(ENAMETOOLONG));
  if (file) {
    const std::size_t slash = name.rfind('/');
    const std::size_t folder = slash == std::string_view::npos ? 0 : slash + 1;
    if (base + folder + longest_temporary_name() >= PATH_MAX) {
      return Err(system_error_text(ENAMETOOLONG));
    }
  }
  Components components(name);
  while (std::optional<std::string_view> part = components.next()) {
    if (part->size() > NAME_MAX) return Err(system_error_text(ENAMETOOLONG));
  }
  return {};
}

// Entry i's staged file, when the central directory confirmed one.
using StagedFiles = std::vector<std::optional<OutputFile>>;

bool is_staged(const StagedFiles& staged, std::size_t index) {
  return index < staged.size() && staged[index].has_value();
}

// What applying the archive one entry at a time needs of the disk at its
// peak: each file's declared size rounded up to whole blocks, less what the
// files it replaces held once each is put in place. A replaced file is
// counted when its name leads straight to a plain file with no other link;
// a missing one costs one failed lstat. Saturates rather than wraps.
std::uint64_t space_needed(const zip::ZipArchive& zip, const fs::path& install_dir,
                           std::uint64_t block_size, const StagedFiles& staged) {
  std::uint64_t written = 0;  // by the entries so far
  std::uint64_t freed = 0;    // by the files they replaced
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const zip::ZipEntry& entry = zip.entry(i);
    if (entry.is_directory() || is_skipped_entry_name(entry.name)) continue;
    std::uint64_t size = entry.uncompressed_size;
    if (size % block_size != 0) size = saturating_add(size, block_size - size % block_size);
    // A staged file already holds its space.
    if (!is_staged(staged, i)) written = saturating_add(written, size);
    peak = std::max(peak, written > freed ? written - freed : 0);
    struct stat old {};
    if (::lstat((install_dir / entry.name).c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        old.st_nlink == 1) {
      freed = saturating_add(freed, static_cast<std::uint64_t>(old.st_blocks) * 512);
    }
  }
  return peak;
}

// What the calling thread does with an entry, in its turn.
struct Skip {};
struct MakeDirectory {};
using EntryOutcome = std::variant<Skip, MakeDirectory, OutputFile>;

// Bytes a file entry holds on disk while it waits for its turn: its
// declared size (the reader never hands out more); none for a staged file,
// which held them before.
std::uint64_t held_bytes(const zip::ZipEntry& entry, bool staged) {
  if (staged || entry.is_directory() || is_skipped_entry_name(entry.name)) return 0;
  return entry.uncompressed_size;
}

// Runs one extraction.
class Extraction {
 public:
  Extraction(const zip::ZipArchive& zip, const fs::path& install_dir, const ExtractOptions& options,
             std::uint64_t held_budget, StagedFiles staged)
      : m_zip(zip),
        m_install_dir(install_dir),
        m_options(options),
        m_held_budget(held_budget),
        m_staged(std::move(staged)),
        m_staged_flags(m_zip.entry_count(), 0),
        m_done(kMaxAhead) {
    for (std::size_t i = 0; i < m_staged.size(); ++i) {
      m_staged_flags[i] = m_staged[i].has_value();
      m_any_staged = m_any_staged || m_staged_flags[i];
    }
  }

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

  // A thread's decoding tools, kept from entry to entry.
  struct Tools {
    zip::WholeEntryDecoder whole;
    std::unique_ptr<std::uint8_t[]> stream_buffer{new std::uint8_t[kStreamBuffer]};
    ParentMaker parents;
  };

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
    for (std::size_t i = 0; i < m_zip.entry_count(); ++i) {
      Result<EntryOutcome> outcome = Err("");
      if (parallel && m_staged_flags[i]) {
        outcome = prepare_caught(i, *tools);
        passed(i);
      } else {
        outcome = parallel ? take_done(i) : prepare_caught(i, *tools);
      }
      if (!outcome && parallel) {
        running.stop();
        parallel = false;
        tools.emplace();
        outcome = prepare_caught(i, *tools);
      }
      TRY(outcome);
      if (std::holds_alternative<Skip>(*outcome)) continue;
      if (auto* file = std::get_if<OutputFile>(&*outcome)) {
        Result<void> committed = file->commit();
        if (!committed && m_staged_flags[i] && committed.error() == system_error_text(EXDEV)) {
          // The target's folder lies on another file system (a game folder
          // the player moved and linked back): decoded beside it instead.
          if (!tools) tools.emplace();
          {
            std::lock_guard lock(m_mutex);
            m_staged_flags[i] = 0;
          }
          TRY_ASSIGN(EntryOutcome again, prepare_caught(i, *tools));
          if (auto* decoded = std::get_if<OutputFile>(&again)) committed = decoded->commit();
        }
        TRY(committed);
      } else {
        TRY(make_directories(m_install_dir / m_zip.entry(i).name));
      }
      if (progress) {
        progress({ProgressPhase::Extracting, i + 1, total, extracting_message(i + 1, total)});
      }
    }
    return {};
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
      Result<EntryOutcome> outcome = prepare_caught(index, tools);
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

  // prepare(), with anything thrown turned into the entry's failure.
  Result<EntryOutcome> prepare_caught(std::size_t index, Tools& tools) {
    try {
      return prepare(index, tools);
    } catch (const std::exception& e) {
      return Err(std::string("extraction worker panicked: ") + e.what());
    }
  }

  // Everything for one entry short of putting it in place: the checks the
  // archive's reader makes on opening it, then, for a file, its parent
  // folders and its whole content in a closed temporary file.
  Result<EntryOutcome> prepare(std::size_t index, Tools& tools) {
    const zip::ZipEntry& entry = m_zip.entry(index);
    const auto method = static_cast<zip::Method>(entry.method);
    const bool plain =
        !entry.encrypted() && (method == zip::Method::Stored || method == zip::Method::Deflate);
    const bool worth_whole = method == zip::Method::Deflate && !entry.encrypted() &&
                             entry.compressed_size < entry.uncompressed_size / 10 * 9;
    std::optional<zip::EntryReader> reader;
    // An unencrypted Stored or Deflate entry always opens; any other entry
    // is opened first, so that what opening refuses (encryption, a method,
    // an LZMA header) fails the entry before anything is made for it, even
    // for a skipped name or a folder.
    if (!plain) {
      TRY_ASSIGN(zip::EntryReader opened, m_zip.open_entry(index));
      reader.emplace(std::move(opened));
    }
    if (is_skipped_entry_name(entry.name)) return EntryOutcome(Skip{});
    if (entry.is_directory()) return EntryOutcome(MakeDirectory{});

    const fs::path target = m_install_dir / entry.name;
    TRY(tools.parents.ensure(target.parent_path()));
    if (m_staged_flags[index]) {
      // Taken once: an entry prepared again after a failure is decoded.
      std::optional<OutputFile> staged = std::exchange(m_staged[index], std::nullopt);
      if (staged) return EntryOutcome(std::move(*staged));
    }
    TRY_ASSIGN(OutputFile file, OutputFile::create(target, kExtractionTemporaryTag));
    const std::uint64_t whole_bytes = zip::WholeEntryDecoder::memory_needed(entry);
    if (worth_whole && whole_bytes <= kWholeEntryLimit && reserve_whole(whole_bytes)) {
      Result<std::span<const std::uint8_t>> content = tools.whole.decode(m_zip, index);
      Result<void> written = content ? file.write(*content) : Result<void>(Err(content.error()));
      tools.whole.release(kKeptBuffers);
      give_back_whole(whole_bytes);
      TRY(written);
    } else {
      if (!reader) {
        TRY_ASSIGN(zip::EntryReader opened, m_zip.open_entry(index));
        reader.emplace(std::move(opened));
      }
      std::span<std::uint8_t> buffer(tools.stream_buffer.get(), kStreamBuffer);
      for (;;) {
        TRY_ASSIGN(std::size_t n, reader->read(buffer));
        if (n == 0) break;
        TRY(file.write(buffer.first(n)));
      }
    }
    if (m_options.start_writeback) file.start_writeback();
    TRY(file.close());
    return EntryOutcome(std::move(file));
  }

  bool reserve_whole(std::uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    if (m_whole_in_use + bytes > kWholeEntryBudget) return false;
    m_whole_in_use += bytes;
    return true;
  }
  void give_back_whole(std::uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_whole_in_use -= bytes;
  }

  const zip::ZipArchive& m_zip;
  const fs::path& m_install_dir;
  const ExtractOptions& m_options;
  const std::uint64_t m_held_budget;
  // Entry i's staged file, until a thread takes it up; each element is
  // touched only by the thread that prepares entry i.
  StagedFiles m_staged;
  // Whether entry i was staged; flags change only on the calling thread,
  // for an entry no worker holds any more.
  std::vector<char> m_staged_flags;
  bool m_any_staged = false;

  std::mutex m_mutex;
  std::condition_variable m_entry_done;  // the calling thread waits here
  std::condition_variable m_room;        // workers wait here
  std::size_t m_next_claim = 0;          // the next entry a worker takes up
  std::size_t m_next_commit = 0;         // the entry the calling thread waits for
  bool m_stopping = false;
  std::uint64_t m_whole_in_use = 0;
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

Result<void> extract_archive(const fs::path& archive, const fs::path& install_dir,
                             const ExtractProgress& progress, const ExtractOptions& options) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  TRY_ASSIGN(std::unique_ptr<zip::FileSource> source, zip::FileSource::adopt(fd));
  TRY_ASSIGN(zip::ZipArchive zip, zip::ZipArchive::open(std::move(source)));
  if (options.directory) *options.directory = zip.entries();
  // What the central directory confirms of the staged files; the rest go.
  StagedFiles staged;
  bool any_staged = false;
  if (options.staged) {
    staged.resize(zip.entry_count());
    for (std::size_t i = 0; i < zip.entry_count(); ++i) {
      const zip::ZipEntry& entry = zip.entry(i);
      if (entry.is_directory() || is_skipped_entry_name(entry.name)) continue;
      staged[i] = options.staged->take(entry);
      any_staged = any_staged || staged[i].has_value();
    }
    options.staged->clear();
  }
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const zip::ZipEntry& entry = zip.entry(i);
    if (!is_skipped_entry_name(entry.name)) {
      TRY(check_name_fits(install_dir, entry.name, !entry.is_directory()));
    }
  }

  const FreeSpaceReading& reading =
      options.free_space ? options.free_space : FreeSpaceReading(read_free_space);
  Result<FreeSpace> space = reading(install_dir);
  std::uint64_t held_budget = kHeldBudget;
  if (space) {
    std::uint64_t needed = space_needed(zip, install_dir, space->block_size, staged);
    if (needed > space->available && any_staged) {
      // Staged files put in place late may hold space that decoding the
      // archive in order would have had: without them, it may fit.
      staged.clear();
      space = reading(install_dir);
      if (space) needed = space_needed(zip, install_dir, space->block_size, staged);
    }
    if (space && needed > space->available) {
      return Err(not_enough_space_text(needed, space->available, install_dir));
    }
    if (space) held_budget = std::min(held_budget, (space->available - needed) / 2);
  }

  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  if (zip.entry_count() < 2 || needs_one_at_a_time(zip)) workers = 0;
  Extraction extraction(zip, install_dir, options, held_budget, std::move(staged));
  return extraction.run(workers, progress);
}

}  // namespace tolmo::updater
