// SPDX-License-Identifier: MIT
#include "commands/updater/install/archive_stager.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/system_error.h"
#include "commands/updater/install/entry_names.h"
#include "zip/whole_entry_decoder.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// The waiter slot of the decoding thread running here.
thread_local unsigned t_waiter = 0;

// As the extraction decodes: a Deflate entry that shrank by more than a
// tenth is decoded whole by libdeflate when it and its compressed bytes fit
// kWholeEntryLimit (per thread); every other entry streams through
// kStreamBuffer pieces.
constexpr std::uint64_t kWholeEntryLimit = 16 << 20;
constexpr std::size_t kKeptBuffers = 4 << 20;
constexpr std::size_t kStreamBuffer = 64 * 1024;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr const char* kVoided = "the archive was restarted";

// Whether a kept entry's facts are those the walk found at its offset.
bool same_entry(const zip::ZipEntry& kept, const zip::ZipEntry& found) {
  return kept.name == found.name && kept.method == found.method && kept.flags == found.flags &&
         kept.crc32 == found.crc32 && kept.compressed_size == found.compressed_size &&
         kept.uncompressed_size == found.uncompressed_size && kept.data_offset == found.data_offset;
}

bool stageable(const zip::ZipEntry& entry) {
  const auto method = static_cast<zip::Method>(entry.method);
  return !entry.encrypted() && (method == zip::Method::Stored || method == zip::Method::Deflate) &&
         !entry.is_directory() && !is_skipped_entry_name(entry.name);
}

}  // namespace

// A decoding thread's tools, kept from entry to entry.
struct ArchiveStager::Tools {
  zip::WholeEntryDecoder whole;
  std::unique_ptr<std::uint8_t[]> stream_buffer{new std::uint8_t[kStreamBuffer]};

  // Decodes `entry` from the growing archive into `output`, which is left
  // closed.
  Result<void> decode(const std::shared_ptr<GrowingArchive>& file, const zip::ZipEntry& entry,
                      OutputFile& output, bool start_writeback) {
    const bool worth_whole = static_cast<zip::Method>(entry.method) == zip::Method::Deflate &&
                             entry.compressed_size < entry.uncompressed_size / 10 * 9 &&
                             zip::WholeEntryDecoder::memory_needed(entry) <= kWholeEntryLimit;
    if (worth_whole) {
      Result<std::span<const std::uint8_t>> content = whole.decode(file, entry);
      Result<void> written = content ? output.write(*content) : Result<void>(Err(content.error()));
      whole.release(kKeptBuffers);
      TRY(written);
    } else {
      TRY_ASSIGN(zip::EntryReader reader, zip::open_entry_reader(file, entry));
      std::span<std::uint8_t> buffer(stream_buffer.get(), kStreamBuffer);
      for (;;) {
        TRY_ASSIGN(std::size_t n, reader.read(buffer));
        if (n == 0) break;
        TRY(output.write(buffer.first(n)));
      }
    }
    if (start_writeback) output.start_writeback();
    return output.close();
  }
};

ArchiveStager::ArchiveStager(ArchivePlace archive, platform::RootedFolder staging,
                             std::string folder_name, StagerOptions options)
    : m_archive(std::move(archive)),
      m_staging(std::move(staging)),
      m_folder_name(std::move(folder_name)),
      m_options(std::move(options)),
      m_space(m_staging.path(), m_options.archive_size, m_options.free_space) {
  if (m_options.kept_validator) {
    Result<std::optional<struct stat>> found =
        m_staging.status(m_folder_name, platform::LinkRule::none());
    if (found && *found && S_ISDIR((*found)->st_mode)) {
      if (Result<platform::RootedFolder> kept =
              m_staging.open_folder(m_folder_name, platform::LinkRule::none())) {
        m_kept = read_kept_index(*kept, *m_options.kept_validator);
        (void)kept->unlink(kKeptIndexName);
        if (!m_kept.empty()) m_folder.emplace(std::move(*kept));
      }
    }
  }
  if (m_kept.empty()) {
    (void)m_staging.remove_tree(m_folder_name);
  } else {
    for (const auto& [offset, kept] : m_kept) m_next_name = std::max(m_next_name, kept.number + 1);
  }
  m_waiters.reset(new Waiter[std::max(m_options.threads, 1u)]);
  m_threads.reserve(m_options.threads);
  for (unsigned i = 0; i < m_options.threads; ++i) m_threads.emplace_back([this, i] { work(i); });
}

ArchiveStager::~ArchiveStager() {
  stop();
  if (!m_finished) {
    m_staged.clear();
    m_folder.reset();
    (void)m_staging.remove_tree(m_folder_name);
  }
}

void ArchiveStager::wait(std::unique_lock<std::mutex>& lock, std::uint64_t wanted) {
  Waiter& waiter = m_waiters[t_waiter];
  waiter.wanted = wanted;
  m_wanted = std::min(m_wanted, wanted);
  waiter.wake.wait(lock);
  waiter.wanted = UINT64_MAX;
}

// Under m_mutex.
void ArchiveStager::wake_all() {
  m_wanted = UINT64_MAX;
  for (unsigned i = 0; i < std::max(m_options.threads, 1u); ++i) m_waiters[i].wake.notify_one();
}

void ArchiveStager::grown(std::uint64_t bytes) {
  std::lock_guard lock(m_mutex);
  if (m_generation == 0 && !m_first_grown) {
    m_first_grown = true;
    m_adoptable = bytes;
  }
  m_available = bytes;
  m_grown = true;
  if (bytes < m_wanted) return;
  // Only the threads whose bytes are in; the next smallest wait stays.
  std::uint64_t still = UINT64_MAX;
  for (unsigned i = 0; i < m_options.threads; ++i) {
    Waiter& waiter = m_waiters[i];
    if (waiter.wanted <= bytes) {
      waiter.wanted = UINT64_MAX;
      waiter.wake.notify_one();
    } else {
      still = std::min(still, waiter.wanted);
    }
  }
  m_wanted = still;
}

void ArchiveStager::restarted() {
  std::lock_guard lock(m_mutex);
  ++m_generation;
  m_available = 0;
  m_grown = false;
  m_space.forget();
  wake_all();
}

StagedEntries ArchiveStager::finish() {
  {
    std::lock_guard lock(m_mutex);
    m_complete = true;
    m_finishing = true;
    wake_all();
  }
  {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_decoding == 0; });
  }
  stop();
  std::lock_guard lock(m_mutex);
  drop_kept();
  m_finished = true;
  return std::move(m_staged);
}

Result<void> ArchiveStager::keep(const std::string& validator) {
  stop();
  std::lock_guard lock(m_mutex);
  std::vector<KeptEntry> kept = m_staged.keep_all();
  if (m_generation == 0) {
    // Not met yet, and still what they were.
    for (auto& [offset, entry] : m_kept) kept.push_back(std::move(entry));
    m_kept.clear();
  }
  drop_kept();
  if (kept.empty()) return {};
  // Unless the index is written, the destructor deletes them with the folder.
  const platform::RootedFolder* folder = staged_folder();
  if (!folder) return {};
  TRY(write_kept_index(*folder, validator, kept));
  m_finished = true;
  return {};
}

const platform::RootedFolder* ArchiveStager::staged_folder() {
  std::lock_guard lock(m_folder_mutex);
  return m_folder ? &*m_folder : nullptr;
}

void ArchiveStager::drop_kept() {
  // A staging thread may be making the folder this moment.
  if (const platform::RootedFolder* folder = staged_folder()) {
    for (const auto& [offset, kept] : m_kept) (void)folder->unlink(std::to_string(kept.number));
  }
  m_kept.clear();
}

void ArchiveStager::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    wake_all();
  }
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
}

Result<void> ArchiveStager::wait_for(std::uint64_t generation, std::uint64_t end) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_stopping || generation != m_generation) return Err(kVoided);
    if (m_available >= end) return {};
    if (m_complete) return Err(zip::kUnexpectedEndOfFile);
    wait(lock, end);
  }
}

// A decoding thread: takes the next header of the walk, then decodes its
// entry while other threads take the ones after it. The walk itself reads
// only written bytes, under the lock: a header is a few dozen bytes.
void ArchiveStager::work(unsigned number) {
  t_waiter = number;
  Tools tools;
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_stopping) return;
    if (m_walk_generation != m_generation) {
      // A restart: the walk begins again, and what was staged is void.
      m_walk_generation = m_generation;
      m_walker = {};
      m_walk_ended = false;
      m_file.reset();
      StagedEntries voided = std::move(m_staged);
      m_staged = {};
      drop_kept();
      lock.unlock();
      voided.clear();
      lock.lock();
      continue;
    }
    if (m_walk_ended || m_finishing) {
      wait(lock, UINT64_MAX);
      continue;
    }
    if (!m_grown || m_available < kLocalHeaderSize) {
      if (m_complete) {
        m_walk_ended = true;
        continue;
      }
      wait(lock, kLocalHeaderSize);
      continue;
    }
    if (!m_file) {
      auto opened = m_archive.folder.open_for_read(m_archive.name, platform::LinkRule::none());
      if (!opened) {
        m_walk_ended = true;
        continue;
      }
      m_file = std::make_shared<GrowingArchive>(static_cast<ArchiveArrival&>(*this),
                                                opened->release(), m_generation);
    }
    zip::ZipEntry entry;
    switch (m_walker.next(m_file->written(), m_available, entry)) {
      case zip::LocalHeaderWalker::Step::NeedMore:
        if (m_complete) {
          m_walk_ended = true;
        } else {
          wait(lock, m_walker.needed());
        }
        continue;
      case zip::LocalHeaderWalker::Step::End:
        m_walk_ended = true;
        continue;
      case zip::LocalHeaderWalker::Step::Entry:
        break;
    }
    if (!stageable(entry)) continue;
    if (auto kept = m_kept.find(entry.local_header_offset); kept != m_kept.end()) {
      const std::uint64_t kept_number = kept->second.number;
      const bool same = m_generation == 0 && same_entry(kept->second.entry, entry) &&
                        entry.data_offset + entry.compressed_size <= m_adoptable;
      m_kept.erase(kept);
      ++m_decoding;
      const std::uint64_t generation = m_generation;
      lock.unlock();
      // Kept entries came with the folder, opened before any thread ran.
      const platform::RootedFolder& folder = *m_folder;
      const std::string name = std::to_string(kept_number);
      std::optional<OutputFile> file;
      if (same && kept_file_matches(folder, name, entry)) {
        file = OutputFile::adopt_closed_in(folder.descriptor(), name);
      } else {
        (void)folder.unlink(name);
      }
      lock.lock();
      const bool taken = file && generation == m_generation && !m_stopping;
      if (taken) m_staged.add({entry, std::move(*file), kept_number});
      if (!taken && file) {
        lock.unlock();
        file.reset();  // deletes it
        lock.lock();
      }
      if (--m_decoding == 0) m_idle.notify_all();
      // One that does not prove itself is decoded as any other.
      if (taken || generation != m_generation) continue;
      ++m_decoding;
    } else {
      ++m_decoding;
    }
    const std::uint64_t generation = m_generation;
    std::shared_ptr<GrowingArchive> file = m_file;
    lock.unlock();
    stage(entry, generation, file, tools);
    lock.lock();
    if (--m_decoding == 0) m_idle.notify_all();
  }
}

void ArchiveStager::stage(const zip::ZipEntry& entry, std::uint64_t generation,
                          const std::shared_ptr<GrowingArchive>& file, Tools& tools) {
  std::uint64_t number = 0;
  auto staged = [&]() -> Result<std::optional<OutputFile>> {
    std::uint64_t written;
    {
      std::lock_guard lock(m_mutex);
      written = m_available;
    }
    if (!m_space.take(entry, written)) return std::optional<OutputFile>();
    {
      std::lock_guard lock(m_mutex);
      number = m_next_name++;
    }
    const platform::RootedFolder* folder;
    {
      // Made by the first thread that stages; the others wait for it.
      std::lock_guard lock(m_folder_mutex);
      if (!m_folder) {
        TRY_ASSIGN(platform::RootedFolder made, m_staging.own_folder(m_folder_name));
        m_folder.emplace(std::move(made));
      }
      folder = &*m_folder;
    }
    TRY_ASSIGN(OutputFile output, folder->replace_own_file(std::to_string(number)));
    TRY(tools.decode(file, entry, output, m_options.start_writeback));
    return std::optional<OutputFile>(std::move(output));
  };
  Result<std::optional<OutputFile>> outcome = staged();
  std::optional<OutputFile> dropped;
  std::lock_guard lock(m_mutex);
  if (generation != m_generation || m_stopping) {
    if (outcome) dropped = std::move(*outcome);
    return;
  }
  if (!outcome) {
    // The pass over the complete file meets this again and says what it is.
    m_walk_ended = true;
    return;
  }
  if (*outcome) m_staged.add({entry, std::move(**outcome), number});
}

}  // namespace tolmo::updater
