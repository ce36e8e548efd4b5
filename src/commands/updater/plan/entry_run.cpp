// SPDX-License-Identifier: MIT
#include "commands/updater/plan/entry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/install/archive_stager.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/extraction.h"
#include "commands/updater/install/game_folder.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/install/staged_entries.h"
#include "commands/updater/plan/range_request.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/transfer/archive_download.h"
#include "signing/sha256.h"
#include "zip/records.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// The extraction's tag: a killed run's temporary files beside targets are
// deleted by the next clean-up.
constexpr std::string_view kTemporaryTag = "tolmo-extract";
constexpr std::size_t kCopyBuffer = 256 * 1024;
// As many as the extraction decodes with.
constexpr unsigned kMaxDecodingThreads = 4;

// The run's own folder in the staging folder.
constexpr std::string_view kEntriesName = "entries";

std::string downloading_message(const std::string& version) {
  return "Downloading v" + version + "\u2026";
}

// The mode a file the extraction writes gets: 0666 less the creation mask,
// read off a file made for the purpose in `dir` (the launcher's own).
Result<mode_t> default_file_mode(const platform::RootedFolder& dir) {
  constexpr const char* kProbe = "mode-probe";
  TRY(dir.unlink(kProbe));
  int fd = ::openat(dir.fd(), kProbe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_system_error_text());
  struct stat info {};
  int got = ::fstat(fd, &info);
  int error = errno;
  ::close(fd);
  (void)dir.unlink(kProbe);
  if (got != 0) return Err(system_error_text(error));
  return static_cast<mode_t>(info.st_mode & 07777);
}

bool same_entry(const zip::ZipEntry& a, const zip::ZipEntry& b) {
  return a.name == b.name && a.crc32 == b.crc32 && a.uncompressed_size == b.uncompressed_size &&
         a.compressed_size == b.compressed_size && a.local_header_offset == b.local_header_offset &&
         a.method == b.method && a.flags == b.flags;
}

class EntryRun {
 public:
  EntryRun(const DownloadContext& context, const fs::path& install_dir, EntryPlan& plan)
      : m_context(context),
        m_install_dir(install_dir),
        m_plan(plan),
        m_staged(plan.target.files.size()),
        m_data_offsets(plan.target.files.size(), 0),
        m_taken_whole(plan.target.files.size(), 0),
        m_target_of(plan.archives.size()) {
    for (std::size_t t = 0; t < plan.target.files.size(); ++t) {
      const TargetFile& file = plan.target.files[t];
      m_target_of[file.archive][file.entry] = t;
    }
  }

  Result<void> run() {
    TRY_ASSIGN(GameFolder game, GameFolder::open(m_install_dir));
    m_game.emplace(std::move(game));
    // The launcher's own folders: links on the way are replaced.
    TRY_ASSIGN(platform::RootedFolder staging, m_game->root.own_folder(".patch_tmp"));
    m_staging.emplace(std::move(staging));
    TRY_ASSIGN(platform::RootedFolder entries, m_staging->own_folder(kEntriesName));
    m_entries.emplace(std::move(entries));
    TRY(take_up_staged());
    TRY(check_space());
    if (Result<void> fetched = fetch_all(); !fetched) {
      // What was staged whole stays for the next run.
      for (std::size_t t = 0; t < m_staged.size(); ++t) {
        if (m_staged[t] && !m_taken_whole[t]) m_staged[t]->keep();
      }
      return fetched;
    }
    TRY(stage_manifest());
    // From here the run goes to its end: the apply is not left half done.
    TRY(check_stop());
    TRY(apply());
    (void)m_staging->remove_tree(kEntriesName);
    TRY(sync_install_dir(m_install_dir));
    return write_version_file(m_install_dir, m_plan.archives.back().step.version);
  }

 private:
  // The name of target file `t` in the run's folder: stable across runs, so
  // that the next run's plan can take up what this one staged.
  std::string staged_name(std::size_t t) const {
    const TargetFile& file = m_plan.target.files[t];
    return entry_file_name(m_plan.archives[file.archive], file.entry);
  }

  // The staged files the plan takes up from a run that stopped; everything
  // else in the folder goes (never through a link: the folder handle
  // removes a link as itself).
  Result<void> take_up_staged() {
    std::set<std::string> taken;
    for (std::size_t t = 0; t < m_plan.target.files.size(); ++t) {
      if (!m_plan.staged[t]) continue;
      m_staged[t] = OutputFile::adopt_closed_in(m_entries->descriptor(), staged_name(t));
      taken.insert(staged_name(t));
    }
    std::error_code error;
    std::vector<std::string> others;
    for (fs::directory_iterator it(m_entries->path(), error), end; !error && it != end;
         it.increment(error)) {
      std::string name = it->path().filename().string();
      if (!taken.contains(name)) others.push_back(std::move(name));
    }
    if (error) return Err(system_error_text(error.value()));
    for (const std::string& other : others) TRY(m_entries->remove_tree(other));
    return {};
  }

  Result<void> fetch_all() {
    for (std::size_t k = 0; k < m_plan.archives.size(); ++k) {
      const ArchiveFetch& fetch = m_plan.fetches[k];
      if (fetch.bytes == 0) continue;
      bool whole = fetch.whole;
      if (!whole) {
        TRY_ASSIGN(bool served, fetch_ranges(k));
        whole = !served;
      }
      if (whole) TRY(fetch_whole(k));
      TRY(check_stop());
    }
    return {};
  }

  // The run was asked to stop (paused, cancelled, the launcher quits):
  // nothing in the install directory has changed yet.
  Result<void> check_stop() const {
    if (m_context.stop.stop_requested()) return Err(std::string(platform::kTransferStoppedText));
    return {};
  }

  // The staged files, and beside them the largest piece fetched at once. A
  // free space that cannot be read is no reason to refuse: the writes
  // report what goes wrong.
  Result<void> check_space() {
    Result<FreeSpace> reading = read_free_space(m_entries->path());
    if (!reading) return {};
    const FreeSpace& space = *reading;
    std::uint64_t needed = 0;
    for (std::size_t t = 0; t < m_plan.target.files.size(); ++t) {
      if (m_plan.kept[t]) continue;
      const TargetFile& file = m_plan.target.files[t];
      std::uint64_t size = entry_of(file).uncompressed_size;
      if (size % space.block_size != 0) {
        size = saturating_add(size, space.block_size - size % space.block_size);
      }
      needed = saturating_add(needed, size);
    }
    std::uint64_t largest_piece = 0;
    for (const ArchiveFetch& fetch : m_plan.fetches) {
      if (fetch.whole) largest_piece = std::max(largest_piece, fetch.bytes);
      for (const FetchSpan& span : fetch.spans) {
        largest_piece = std::max(largest_piece, span.last - span.first + 1);
      }
    }
    needed = saturating_add(needed, largest_piece);
    if (needed > space.available) {
      return Err(not_enough_space_text(needed, space.available, m_install_dir));
    }
    return {};
  }

  const zip::ZipEntry& entry_of(const TargetFile& file) const {
    return m_plan.archives[file.archive].remote.directory.entries[file.entry];
  }

  // A staged file for target `t`, its content from `fill`'s sink, checked
  // against the index's digest when there is one. A text: the content
  // failed a check, and nothing of it is kept; a failure: writing failed.
  template <typename Fill>
  Result<std::optional<std::string>> stage(std::size_t t, Fill&& fill) {
    const TargetFile& file = m_plan.target.files[t];
    const PlanArchive& archive = m_plan.archives[file.archive];
    // Its target is named as it is put in place (put_in_place()).
    TRY_ASSIGN(OutputFile out, m_entries->replace_own_file(staged_name(t)));
    std::optional<signing::Sha256> digest;
    if (archive.index) digest.emplace();
    std::optional<std::string> write_error;
    Result<void> filled = fill([&](std::span<const std::uint8_t> piece) -> Result<void> {
      if (digest) {
        digest->update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      }
      Result<void> written = out.write(piece);
      if (!written) write_error = written.error();
      return written;
    });
    if (write_error) return Err(*write_error);
    if (!filled) return std::optional<std::string>(filled.error());
    if (digest && digest->hex_digest() != (*archive.index)[file.entry].sha256) {
      return std::optional<std::string>("The entry index of " + archive.step.url +
                                        " does not match the archive");
    }
    out.start_writeback();
    TRY(out.close());
    m_staged[t] = std::move(out);
    return std::optional<std::string>();
  }

  void drop_staged(std::size_t k) {
    for (auto& [entry, t] : m_target_of[k]) m_staged[t].reset();
  }

  // The archive's spans by range; false when the host did not serve one
  // as asked or what it served failed a check.
  Result<bool> fetch_ranges(std::size_t k) {
    const PlanArchive& archive = m_plan.archives[k];
    const ArchiveFetch& fetch = m_plan.fetches[k];
    const std::string message = downloading_message(archive.step.version);
    constexpr std::string_view part = "range";
    std::uint64_t fetched = 0;
    for (const FetchSpan& span : fetch.spans) {
      TRY(check_stop());
      TRY_ASSIGN(OutputFile out, m_entries->create_own_file(part));
      TRY_ASSIGN(RangeReply reply,
                 fetch_range(m_context.client, archive.step.url,
                             RangeSpec::bytes(span.first, span.last), m_context.limits,
                             m_context.stop, [&](std::string_view chunk) -> Result<void> {
                               TRY(out.write(chunk));
                               fetched += chunk.size();
                               emit_progress(m_context.events, ProgressPhase::Downloading, fetched,
                                             fetch.bytes, message);
                               return {};
                             }));
      TRY(out.commit());
      if (!reply.served) {
        drop_staged(k);
        return false;
      }
      TRY_ASSIGN(Descriptor range, m_entries->open_for_read(part, platform::LinkRule::none()));
      TRY_ASSIGN(std::shared_ptr<OffsetFileSource> source,
                 OffsetFileSource::adopt(std::move(range), span.first));
      for (std::size_t e : span.entries) {
        const std::size_t t = m_target_of[k].at(e);
        const zip::ZipEntry& entry = archive.remote.directory.entries[e];
        const std::uint64_t end =
            entry_span_end(archive.remote.directory, archive.starts, entry.local_header_offset);
        TRY_ASSIGN(std::optional<std::string> failed, stage(t, [&](const EntrySink& sink) {
                     return decode_entry(source, entry, end, sink, &m_data_offsets[t]);
                   }));
        if (failed) {
          drop_staged(k);
          return false;
        }
      }
    }
    (void)m_entries->unlink(part);
    return true;
  }

  // The archive whole, streamed as the download run fetches it: its
  // entries decoded into the staging folder as they arrive, checked
  // against the catalogue's digest where it pins one; then the entries the
  // plan needs taken from what was staged, or decoded from the archive.
  Result<void> fetch_whole(std::size_t k) {
    const PlanArchive& archive = m_plan.archives[k];
    const ArchivePlace place{*m_entries, archive.step.version + ".zip"};
    const std::string staged_name = staged_entries_name(archive.step.version);
    StagedEntries staged;
    {
      ArchiveStager stager(
          place, *m_staging, staged_name,
          {.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodingThreads),
           .archive_size = archive.step.size,
           .start_writeback = true});
      TRY(download_archive(m_context, archive.step, place, &stager));
      staged = stager.finish();
    }
    TRY_ASSIGN(Descriptor file, m_entries->open_for_read(place.name, platform::LinkRule::none()));
    TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, zip::FileSource::adopt(file.release()));
    TRY_ASSIGN(zip::ZipArchive zip, zip::ZipArchive::open(std::move(bytes)));
    const std::vector<zip::ZipEntry>& planned = archive.remote.directory.entries;
    bool same = zip.entry_count() == planned.size();
    for (std::size_t e = 0; same && e < planned.size(); ++e)
      same = same_entry(zip.entry(e), planned[e]);
    if (!same) {
      return Err("The archive at " + archive.step.url +
                 " changed while the update ran; run the update again");
    }
    for (auto& [e, t] : m_target_of[k]) {
      if (m_plan.kept[t] || m_staged[t]) continue;
      if (m_plan.target.files[t].path == "manifest.txt" && archive.manifest) continue;
      m_data_offsets[t] = zip.entry(e).data_offset;
      // Staged from a local header that says all the directory says, and
      // covered by the archive's digest where the catalogue pins one.
      if (std::optional<OutputFile> file = staged.take(zip.entry(e));
          file && (!archive.index || archive.step.sha256)) {
        m_staged[t] = std::move(*file);
        m_taken_whole[t] = 1;
        continue;
      }
      TRY_ASSIGN(std::optional<std::string> failed,
                 stage(t, [&, e = e](const EntrySink& sink) -> Result<void> {
                   TRY_ASSIGN(zip::EntryReader reader, zip.open_entry(e));
                   std::vector<std::uint8_t> buffer(kCopyBuffer);
                   for (;;) {
                     TRY_ASSIGN(std::size_t n, reader.read(buffer));
                     if (n == 0) return {};
                     TRY(sink(std::span<const std::uint8_t>(buffer).first(n)));
                   }
                 }));
      // The reader's text, as the extraction fails with it.
      if (failed) return Err(std::move(*failed));
    }
    staged.clear();
    // The files taken from it stay there until the apply puts them in
    // place: only an empty folder goes now.
    (void)::unlinkat(m_staging->fd(), staged_name.c_str(), AT_REMOVEDIR);
    (void)m_entries->unlink(place.name);
    return {};
  }

  // The manifest that planning fetched, when the plan writes it.
  Result<void> stage_manifest() {
    for (std::size_t t = 0; t < m_plan.target.files.size(); ++t) {
      const TargetFile& file = m_plan.target.files[t];
      const PlanArchive& archive = m_plan.archives[file.archive];
      if (file.path != "manifest.txt" || !archive.manifest || m_plan.kept[t] || m_staged[t]) {
        continue;
      }
      m_data_offsets[t] = 0;
      TRY_ASSIGN(
          std::optional<std::string> failed, stage(t, [&](const EntrySink& sink) {
            return sink(std::span(reinterpret_cast<const std::uint8_t*>(archive.manifest->data()),
                                  archive.manifest->size()));
          }));
      if (failed) return Err(std::move(*failed));
    }
    return {};
  }

  // Puts one staged file in place; across file systems (a game folder the
  // player moved and linked back) one this run decoded is copied beside its
  // target instead (one staged while an archive streamed in fails there).
  Result<void> put_in_place(std::size_t t) {
    const auto [folder, name] = split_entry_name(m_plan.target.files[t].path);
    TRY_ASSIGN(const platform::RootedFolder* parent, m_parents.ensure(*m_game, folder));
    Result<void> committed = m_staged[t]->commit_to(parent->descriptor(), std::string(name));
    if (committed || committed.error() != system_error_text(EXDEV) || m_taken_whole[t]) {
      return committed;
    }
    const std::string temporary = staged_name(t);
    TRY_ASSIGN(Descriptor staged, m_entries->open_for_read(temporary, platform::LinkRule::none()));
    TRY_ASSIGN(std::unique_ptr<zip::FileSource> source, zip::FileSource::adopt(staged.release()));
    TRY_ASSIGN(OutputFile copy,
               parent->create_temporary(name, kTemporaryTag, platform::LinkRule::none()));
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (std::uint64_t at = 0; at < source->size();) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source->size() - at));
      TRY(source->read_exact(at, std::span(buffer).first(n)));
      TRY(copy.write(std::span(buffer).first(n)));
      at += n;
    }
    TRY(copy.commit());
    (void)m_entries->unlink(temporary);
    return {};
  }

  Result<void> apply() {
    std::uint64_t to_write = 0;
    for (const auto& staged : m_staged) to_write += staged.has_value() ? 1 : 0;
    std::uint64_t written = 0;
    for (std::size_t t = 0; t < m_staged.size(); ++t) {
      if (!m_staged[t]) continue;
      TRY(put_in_place(t));
      ++written;
      emit_progress(m_context.events, ProgressPhase::Extracting, written, to_write,
                    extracting_message(written, to_write));
    }
    for (const std::string& folder : m_plan.target.folders) {
      TRY(m_game->root.make_folders(folder, m_game->links));
    }
    for (const std::string& path : m_plan.target.removed) {
      const fs::path target = m_install_dir / path;
      struct stat info {};
      if (::lstat(target.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Err(last_system_error_text());
    }
    TRY_ASSIGN(mode_t mode, default_file_mode(*m_entries));
    for (std::size_t t = 0; t < m_plan.target.files.size(); ++t) {
      if (!m_plan.kept[t]) continue;
      const fs::path target = m_install_dir / m_plan.target.files[t].path;
      struct stat info {};
      if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          (info.st_mode & 07777) != mode && ::chmod(target.c_str(), mode) != 0) {
        return Err(last_system_error_text());
      }
    }
    TRY(mark_bundle_executables(m_install_dir));
    TRY(remove_unlisted_files(m_install_dir));
    return record();
  }

  // The install record: every file the plan put in place, or kept, points
  // at the plan's entry for it (a kept file the record already holds as it
  // is keeps its older entry); what a clean-up removed leaves it.
  Result<void> record() {
    InstallRecord record;
    if (Result<std::optional<InstallRecord>> read = read_install_record(m_install_dir);
        read && *read) {
      record = std::move(**read);
    }
    std::map<std::string, RecordedFile> files;
    for (RecordedFile& file : record.files) files.emplace(file.path, std::move(file));
    std::vector<RecordedArchive> archives = std::move(record.archives);
    const std::size_t first_new = archives.size();
    for (const PlanArchive& archive : m_plan.archives) {
      archives.push_back({archive.step.version, archive.kind});
      if (archive.kind == ArchiveKind::Base) record.complete = true;
    }
    for (std::size_t t = 0; t < m_plan.target.files.size(); ++t) {
      const TargetFile& file = m_plan.target.files[t];
      const zip::ZipEntry& entry = entry_of(file);
      auto old = files.find(file.path);
      if (m_plan.kept[t] && old != files.end() && old->second.crc32 == entry.crc32 &&
          old->second.size == entry.uncompressed_size) {
        continue;
      }
      // Where its data begins is known of the entries fetched; of a kept
      // one it is not (its local header was never read): recorded as the
      // header's own offset, which tells the repair to read the header.
      std::uint64_t data_offset = m_data_offsets[t];
      if (data_offset == 0) data_offset = entry.local_header_offset;
      files.insert_or_assign(file.path,
                             RecordedFile{.path = file.path,
                                          .size = entry.uncompressed_size,
                                          .crc32 = entry.crc32,
                                          .archive = first_new + file.archive,
                                          .entry_index = file.entry,
                                          .local_header_offset = entry.local_header_offset,
                                          .data_offset = data_offset,
                                          .compressed_size = entry.compressed_size,
                                          .method = entry.method,
                                          .flags = entry.flags});
    }
    for (const std::string& path : m_plan.target.removed) files.erase(path);
    TRY_ASSIGN(KeptFiles kept, read_kept_files(m_install_dir));
    std::vector<std::size_t> renumbered(archives.size(), SIZE_MAX);
    record.archives.clear();
    record.files.clear();
    for (auto& [path, file] : files) {
      if (!kept(path)) continue;
      std::size_t& index = renumbered[file.archive];
      if (index == SIZE_MAX) {
        index = record.archives.size();
        record.archives.push_back(archives[file.archive]);
      }
      file.archive = index;
      record.files.push_back(std::move(file));
    }
    return write_install_record(m_install_dir, record);
  }

  const DownloadContext& m_context;
  const fs::path& m_install_dir;
  EntryPlan& m_plan;
  // Reached once run() begins: the game's paths, the staging folder and the
  // run's own folder in it.
  std::optional<GameFolder> m_game;
  std::optional<platform::RootedFolder> m_staging;
  std::optional<platform::RootedFolder> m_entries;
  ParentMaker m_parents;
  std::vector<std::optional<OutputFile>> m_staged;  // per target file
  std::vector<std::uint64_t> m_data_offsets;        // per target file; 0: not known
  // Per target file: its staged file came from an archive's stager.
  std::vector<char> m_taken_whole;
  std::vector<std::map<std::size_t, std::size_t>> m_target_of;  // entry → target, per archive
};

}  // namespace

Result<void> run_entry_plan(const DownloadContext& context, const fs::path& install_dir,
                            EntryPlan& plan) {
  EntryRun run(context, install_dir, plan);
  return run.run();
}

}  // namespace tolmo::updater
