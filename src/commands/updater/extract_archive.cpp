// SPDX-License-Identifier: MIT
#include "commands/updater/extract_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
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
// temporary file.
constexpr std::size_t kMaxAhead = 256;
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

// The relative path an entry name stands for, compared without regard to
// ASCII case (a case-insensitive file system treats "A" and "a" as one).
std::string folded_path(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      for (char c : part) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    start = end + 1;
  }
  return out;
}

// Whether the outcome of the archive depends on the order in which its
// entries reach the disk beyond what in-order renames keep: a file whose
// path is also a folder of another entry ("a" and "a/b"). Game archives have
// none; such an archive is extracted one entry at a time.
bool needs_one_at_a_time(const zip::ZipArchive& zip) {
  std::unordered_set<std::string> folders;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const std::string& name = zip.entry(i).name;
    if (is_skipped_entry_name(name)) continue;
    std::string path = folded_path(name);
    bool directory = zip.entry(i).is_directory();
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
    if (directory) {
      folders.insert(path);
    } else {
      files.push_back(std::move(path));
    }
  }
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& file) { return folders.contains(file); });
}

// What the calling thread does with an entry, in its turn.
struct Skip {};
struct MakeDirectory {};
using EntryOutcome = std::variant<Skip, MakeDirectory, OutputFile>;

// Runs one extraction.
class Extraction {
 public:
  Extraction(const zip::ZipArchive& zip, const fs::path& install_dir, const ExtractOptions& options)
      : m_zip(zip), m_install_dir(install_dir), m_options(options), m_done(kMaxAhead) {}

  Result<void> run(unsigned workers, const ExtractProgress& progress) {
    // Stops and joins the workers however the calling thread leaves; entries
    // done past a failure are then dropped with their temporary files.
    struct Workers {
      Extraction& extraction;
      std::vector<std::thread> threads;
      ~Workers() {
        {
          std::lock_guard lock(extraction.m_mutex);
          extraction.m_stopping = true;
        }
        extraction.m_room.notify_all();
        for (std::thread& thread : threads) thread.join();
        extraction.m_done.clear();
      }
    } running{*this, {}};
    running.threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) running.threads.emplace_back([this] { work(); });
    return commit_all(workers > 0, progress);
  }

 private:
  // A thread's decoding tools, kept from entry to entry.
  struct Tools {
    zip::WholeEntryDecoder whole;
    std::unique_ptr<std::uint8_t[]> stream_buffer{new std::uint8_t[kStreamBuffer]};
    ParentMaker parents;
  };

  // The calling thread: each entry in its turn, prepared here when no worker
  // runs, then put in place.
  Result<void> commit_all(bool parallel, const ExtractProgress& progress) {
    const std::uint64_t total = m_zip.entry_count();
    std::optional<Tools> tools;
    if (!parallel) tools.emplace();
    for (std::size_t i = 0; i < m_zip.entry_count(); ++i) {
      Result<EntryOutcome> outcome = parallel ? take_done(i) : prepare(i, *tools);
      TRY(outcome);
      if (std::holds_alternative<Skip>(*outcome)) continue;
      if (auto* file = std::get_if<OutputFile>(&*outcome)) {
        TRY(file->commit());
      } else {
        TRY(make_directories(m_install_dir / m_zip.entry(i).name));
      }
      if (progress) {
        progress({ProgressPhase::Extracting, i + 1, total, extracting_message(i + 1, total)});
      }
    }
    return {};
  }

  Result<EntryOutcome> take_done(std::size_t index) {
    std::unique_lock lock(m_mutex);
    std::optional<Result<EntryOutcome>>& slot = m_done[index % kMaxAhead];
    m_entry_done.wait(lock, [&] { return slot.has_value(); });
    Result<EntryOutcome> outcome = std::move(*slot);
    slot.reset();
    const bool workers_wait = m_next_claim - m_next_commit >= kMaxAhead;
    m_next_commit = index + 1;
    lock.unlock();
    if (workers_wait) m_room.notify_all();
    return outcome;
  }

  // A worker: takes the next entries in order, at most kMaxAhead ahead of
  // the one being put in place.
  void work() {
    Tools tools;
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] {
          return m_stopping || m_next_claim >= m_zip.entry_count() ||
                 m_next_claim - m_next_commit < kMaxAhead;
        });
        if (m_stopping || m_next_claim >= m_zip.entry_count()) return;
        index = m_next_claim++;
      }
      Result<EntryOutcome> outcome = Err(std::string());
      try {
        outcome = prepare(index, tools);
      } catch (const std::exception& e) {
        outcome = Err(std::string("extraction worker panicked: ") + e.what());
      }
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
    TRY_ASSIGN(OutputFile file, OutputFile::create(target, "tolmo-extract"));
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

  std::mutex m_mutex;
  std::condition_variable m_entry_done;  // the calling thread waits here
  std::condition_variable m_room;        // workers wait here
  std::size_t m_next_claim = 0;          // the next entry a worker takes up
  std::size_t m_next_commit = 0;         // the entry the calling thread waits for
  bool m_stopping = false;
  std::uint64_t m_whole_in_use = 0;
  // Entry i's outcome, once done, at i % kMaxAhead.
  std::vector<std::optional<Result<EntryOutcome>>> m_done;
};

}  // namespace

std::string extracting_message(std::uint64_t done, std::uint64_t total) {
  return "Extracting files\u2026 (" + std::to_string(done) + "/" + std::to_string(total) + ")";
}

bool is_skipped_entry_name(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return true;
  if (!name.empty() && name.front() == '/') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  // A name made only of "." and "/" ("", ".", "./", "./.") stands for the
  // install directory itself.
  return name.find_first_not_of("./") == std::string_view::npos;
}

Result<void> extract_archive(const fs::path& archive, const fs::path& install_dir,
                             const ExtractProgress& progress, const ExtractOptions& options) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  TRY_ASSIGN(std::unique_ptr<zip::FileSource> source, zip::FileSource::adopt(fd));
  TRY_ASSIGN(zip::ZipArchive zip, zip::ZipArchive::open(std::move(source)));

  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  if (zip.entry_count() < 2 || needs_one_at_a_time(zip)) workers = 0;
  Extraction extraction(zip, install_dir, options);
  return extraction.run(workers, progress);
}

}  // namespace tolmo::updater
