// SPDX-License-Identifier: MIT
#include "commands/updater/record/repair.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/catalogue/entry_index.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/record/entry_restore.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/record/verify_progress.h"
#include "commands/updater/transfer/archive_download.h"
#include "commands/updater/transfer/range_fetch.h"
#include "zip/records.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Paths named in a failure text, at most.
constexpr std::size_t kNamedPaths = 5;

std::string beyond_archive_text(const std::string& url) {
  return "The install record places entries beyond the end of " + url;
}

// Forwards the download run's "downloading" events of a whole-archive fetch
// as "repairing" ones, counted on from what the repair fetched before.
class RepairingSink final : public bridge::EventSink {
 public:
  RepairingSink(bridge::EventSink& events, std::uint64_t before, std::uint64_t total_before)
      : m_events(events), m_before(before), m_total_before(total_before) {}
  Result<void> emit(std::string_view, const Json& payload) override {
    auto progress = payload.value("progress", std::uint64_t{0});
    auto total = payload.value("total", std::uint64_t{0});
    m_last = progress;
    emit_verify_progress(m_events, VerifyPhase::Repairing, m_before + progress,
                         m_total_before + total, payload.value("message", std::string()));
    return {};
  }
  std::uint64_t received() const { return m_last; }

 private:
  bridge::EventSink& m_events;
  std::uint64_t m_before;
  std::uint64_t m_total_before;
  std::uint64_t m_last = 0;
};

// Which archive holds which damaged files, what to fetch of each, and the
// count of bytes fetched against it for the events.
class Repair {
 public:
  Repair(const DownloadContext& context, GameFolder game, platform::RootedFolder folder,
         const InstallRecord& record)
      : m_context(context),
        m_game(std::move(game)),
        m_folder(std::move(folder)),
        m_record(record) {}

  void run(const std::vector<std::size_t>& damaged) {
    // What the catalogue says of the archives bounds what is asked of them
    // and what a whole answer may bring. Without a content key the
    // catalogue only helps: a host that does not serve it leaves the
    // bounds to the record.
    if (m_context.content_pubkey.empty()) (void)catalogue();
    std::map<std::size_t, std::vector<std::size_t>> by_archive;
    for (std::size_t i : damaged) {
      by_archive[m_record.files[i].archive].push_back(i);
      m_to_fetch += span_of(m_record.files[i]);
    }
    emit_verify_progress(m_context.events, VerifyPhase::Repairing, 0, m_to_fetch, message());
    for (auto& [archive, files] : by_archive) {
      // Nearer entries first: a host reads its file front to back.
      std::sort(files.begin(), files.end(), [&](std::size_t a, std::size_t b) {
        return m_record.files[a].local_header_offset < m_record.files[b].local_header_offset;
      });
      repair_archive(m_record.archives[archive], files);
    }
  }

  RepairFailures take_failures() { return std::move(m_failures); }

 private:
  static std::uint64_t span_of(const RecordedFile& file) {
    return file.data_offset - file.local_header_offset + file.compressed_size;
  }
  std::string message() const { return "Repairing files\u2026"; }

  // The catalogue, fetched once: checked against the content key and the
  // newest catalogue accepted before, as every command that reads it does.
  Result<const VersionHistory*> catalogue() {
    if (!m_catalogue) {
      if (m_catalogue_failure) return Err(*m_catalogue_failure);
      Result<VersionHistory> history =
          fetch_version_history(m_context.client, m_context.content_url, m_context.limits,
                                m_context.content_pubkey, m_context.data_dir);
      if (!history) {
        m_catalogue_failure = history.error();
        return Err(history.error());
      }
      m_catalogue = std::move(*history);
    }
    return &*m_catalogue;
  }

  // The catalogue's entry for an archive, when the catalogue is in and has
  // one.
  const VersionEntry* catalogue_entry(const RecordedArchive& archive) const {
    if (!m_catalogue) return nullptr;
    for (const VersionEntry& entry : m_catalogue->versions) {
      if (entry.version == archive.version &&
          (entry.type == "base") == (archive.kind == ArchiveKind::Base)) {
        return &entry;
      }
    }
    return nullptr;
  }

  void repair_archive(const RecordedArchive& archive, const std::vector<std::size_t>& files) {
    const std::string url = archive_url(m_context.content_url, archive.version, archive.kind);
    const std::string whole =
        archive.version + "." + (archive.kind == ArchiveKind::Base ? "base" : "patch") + ".zip";
    // The entries the record places in the archive end here at least; the
    // catalogue's size, where it gives one, is all the archive holds.
    std::uint64_t at_least = 0;
    for (const RecordedFile& file : m_record.files) {
      if (&m_record.archives[file.archive] == &archive) {
        at_least = std::max(at_least, file.data_offset + file.compressed_size);
      }
    }
    if (m_context.content_pubkey.empty()) {
      std::optional<std::uint64_t> at_most;
      if (const VersionEntry* entry = catalogue_entry(archive)) at_most = entry->size;
      if (at_most && at_least > *at_most) {
        for (std::size_t i : files) m_failures[i] = beyond_archive_text(url);
        return;
      }
      repair_by_range(url, files, whole, at_least, at_most, nullptr);
      return;
    }
    // With a content key: by range only what the archive's signed entry
    // index vouches for, each entry checked against its SHA-256; the rest
    // from the whole archive checked against its signed digest.
    std::vector<std::size_t> rest = files;
    if (Result<std::optional<std::vector<IndexedEntry>>> index = signed_index(archive);
        index && *index) {
      std::optional<std::uint64_t> at_most;
      if (const VersionEntry* entry = catalogue_entry(archive)) at_most = entry->size;
      if (!at_most || at_least <= *at_most) {
        rest = repair_by_range(url, files, whole, at_least, at_most, &**index);
      }
    }
    if (rest.empty()) return;
    if (Result<void> fetched = fetch_signed_archive(archive, url, whole); !fetched) {
      for (std::size_t i : rest) m_failures[i] = fetched.error();
      return;
    }
    repair_from_whole(whole, url, rest);
  }

  // The entry index the signed catalogue pins for `archive`, when there is
  // one and it is served as pinned.
  Result<std::optional<std::vector<IndexedEntry>>> signed_index(const RecordedArchive& archive) {
    TRY(catalogue());
    if (const VersionEntry* entry = catalogue_entry(archive); entry && entry->entry_index) {
      std::uint64_t fetched = 0;
      return fetch_entry_index(m_context.client, m_context.content_url, *entry->entry_index,
                               m_context.limits, m_context.stop, fetched);
    }
    return std::optional<std::vector<IndexedEntry>>();
  }

  // Each damaged entry's local header and data by one range request. With
  // `index` (a signed entry index), only entries it describes as recorded
  // are taken, each checked against its SHA-256, and a host that answers
  // with the whole archive is not read: those files are left to the whole
  // archive checked against its digest, and returned. Without, a whole
  // answer is read for the rest. A whole answer is held to `at_least` and
  // `at_most` bytes.
  std::vector<std::size_t> repair_by_range(const std::string& url,
                                           const std::vector<std::size_t>& files,
                                           const std::string& whole, std::uint64_t at_least,
                                           std::optional<std::uint64_t> at_most,
                                           const std::vector<IndexedEntry>* index) {
    std::vector<std::size_t> rest;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::size_t i = files[k];
      RecordedFile file = m_record.files[i];
      const std::string* sha256 = nullptr;
      if (index) {
        const bool described =
            file.entry_index < index->size() &&
            recorded_path_of_entry((*index)[file.entry_index].name) == file.path &&
            (*index)[file.entry_index].size == file.size &&
            (*index)[file.entry_index].crc32 == file.crc32;
        if (!described) {
          rest.push_back(i);
          continue;
        }
        sha256 = &(*index)[file.entry_index].sha256;
      }
      const std::string part = "entry-" + std::to_string(i);
      const auto whole_answer = [&] {
        if (!index) {
          repair_from_whole(whole, url, std::vector<std::size_t>(files.begin() + k, files.end()));
        } else {
          (void)m_folder.unlink(whole);
          rest.insert(rest.end(), files.begin() + k, files.end());
        }
      };
      // A file an update kept as it stood is recorded without where its
      // entry's data begins: the entry's local header says it.
      if (file.data_offset == file.local_header_offset) {
        RangeOutcome header = fetch_range(m_context.client, m_context.limits,
                                          {.url = url,
                                           .first = file.local_header_offset,
                                           .length = zip::kLocalHeaderSize,
                                           .folder = &m_folder,
                                           .part = part,
                                           .whole = whole,
                                           .whole_at_least = at_least,
                                           .whole_at_most = at_most});
        if (header.answer && *header.answer == RangeAnswer::Whole) {
          whole_answer();
          return rest;
        }
        Result<std::uint64_t> located = header.answer
                                            ? data_offset_in(part, file)
                                            : Result<std::uint64_t>(Err(header.answer.error()));
        (void)m_folder.unlink(part);
        if (!located) {
          m_failures[i] = located.error();
          continue;
        }
        file.data_offset = *located;
      }
      RangeOutcome fetched = fetch_range(
          m_context.client, m_context.limits,
          {.url = url,
           .first = file.local_header_offset,
           .length = span_of(file),
           .folder = &m_folder,
           .part = part,
           .whole = whole,
           .whole_at_least = at_least,
           .whole_at_most = at_most,
           .whole_answer =
               [&](std::optional<std::uint64_t> length) {
                 // The rest of the archive joins what is to be fetched.
                 if (length && *length > span_of(file)) m_to_fetch += *length - span_of(file);
               },
           .received =
               [&](std::size_t bytes) {
                 m_fetched += bytes;
                 emit_verify_progress(m_context.events, VerifyPhase::Repairing, m_fetched,
                                      std::max(m_fetched, m_to_fetch), message());
               }});
      if (!fetched.answer) {
        m_failures[i] = fetched.answer.error();
        // The archive is not served at all: the rest of it would fail alike.
        if (fetched.archive_missing) {
          for (std::size_t j = k + 1; j < files.size(); ++j) {
            m_failures[files[j]] = fetched.answer.error();
          }
          return {};
        }
        continue;
      }
      if (*fetched.answer == RangeAnswer::Whole) {
        whole_answer();
        return rest;
      }
      Result<void> written = [&]() -> Result<void> {
        TRY_ASSIGN(Descriptor bytes, m_folder.open_for_read(part, platform::LinkRule::none()));
        return restore_from_range(m_game, file, std::move(bytes), sha256);
      }();
      if (!written) {
        // Under the index: bytes that fail its digest are never written;
        // the whole archive may still bring the file back.
        if (index) {
          rest.push_back(i);
        } else {
          m_failures[i] = written.error();
        }
      }
      (void)m_folder.unlink(part);
    }
    return rest;
  }

  // Where the data of `file` begins, from its local header at the start of
  // `part`.
  Result<std::uint64_t> data_offset_in(const std::string& part, const RecordedFile& file) const {
    TRY_ASSIGN(Descriptor opened, m_folder.open_for_read(part, platform::LinkRule::none()));
    TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, zip::FileSource::adopt(opened.release()));
    std::array<std::uint8_t, zip::kLocalHeaderSize> header{};
    TRY(bytes->read_exact(0, header));
    if (zip::le32(header.data()) != zip::kLocalHeaderSignature) {
      return Err(std::string(zip::kInvalidChecksum));
    }
    return file.local_header_offset + zip::kLocalHeaderSize +
           zip::le16(header.data() + zip::kLocalNameLengthOffset) +
           zip::le16(header.data() + zip::kLocalExtraLengthOffset);
  }

  // With a content key: the whole archive, checked against the digest and
  // length the signed catalogue gives for it.
  Result<void> fetch_signed_archive(const RecordedArchive& archive, const std::string& url,
                                    const std::string& whole) {
    TRY(catalogue());
    DownloadStep step{.url = url, .version = archive.version};
    if (const VersionEntry* entry = catalogue_entry(archive); entry && entry->sha256) {
      step.sha256 = entry->sha256;
      step.size = entry->size;
    }
    if (!step.sha256) return Err("The signed version catalogue gives no SHA-256 for " + url);
    RepairingSink sink(m_context.events, m_fetched, m_to_fetch);
    DownloadContext forwarding{m_context.client,   m_context.content_url, sink,
                               m_context.blocking, m_context.limits,      m_context.content_pubkey};
    Result<void> downloaded = download_archive(forwarding, step, ArchivePlace{m_folder, whole});
    m_fetched += sink.received();
    return downloaded;
  }

  void repair_from_whole(const std::string& whole, const std::string& url,
                         const std::vector<std::size_t>& files) {
    Result<zip::ZipArchive> zip = [&]() -> Result<zip::ZipArchive> {
      TRY_ASSIGN(Descriptor file, m_folder.open_for_read(whole, platform::LinkRule::none()));
      TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, zip::FileSource::adopt(file.release()));
      return zip::ZipArchive::open(std::move(bytes));
    }();
    for (std::size_t i : files) {
      Result<void> written = zip ? restore_from_archive(m_game, *zip, url, m_record.files[i])
                                 : Result<void>(Err(zip.error()));
      if (!written) m_failures[i] = written.error();
    }
    (void)m_folder.unlink(whole);
  }

  const DownloadContext& m_context;
  const GameFolder m_game;
  const platform::RootedFolder m_folder;  // the repair's own, in the staging folder
  const InstallRecord& m_record;
  std::optional<VersionHistory> m_catalogue;
  std::optional<std::string> m_catalogue_failure;
  std::uint64_t m_fetched = 0;
  std::uint64_t m_to_fetch = 0;
  RepairFailures m_failures;  // by record index
};

}  // namespace

fs::path repair_dir(const fs::path& install_dir) { return install_dir / kRepairFolder; }

RepairFailures repair_damaged_files(const DownloadContext& context, const fs::path& install_dir,
                                    const InstallRecord& record,
                                    const std::vector<std::size_t>& damaged) {
  RepairFailures failures;
  Result<void> opened = [&]() -> Result<void> {
    TRY_ASSIGN(GameFolder game, GameFolder::open(install_dir));
    // The launcher's own: links on the way are replaced by real folders.
    TRY_ASSIGN(platform::RootedFolder folder, game.root.own_folder(kRepairFolder));
    Repair repair(context, std::move(game), std::move(folder), record);
    repair.run(damaged);
    failures = repair.take_failures();
    return {};
  }();
  if (!opened) {
    for (std::size_t i : damaged) failures[i] = opened.error();
  }
  return failures;
}

std::string repair_failure_text(const InstallRecord& record, const RepairFailures& failures) {
  std::map<std::string, std::vector<std::string>> by_reason;
  for (const auto& [i, reason] : failures) by_reason[reason].push_back(record.files[i].path);
  std::string text = "Could not repair " + std::to_string(failures.size()) +
                     (failures.size() == 1 ? " file: " : " files: ");
  std::size_t named = 0;
  bool first_group = true;
  for (const auto& [reason, paths] : by_reason) {
    if (named >= kNamedPaths) break;
    if (!first_group) text += "; ";
    first_group = false;
    for (std::size_t p = 0; p < paths.size() && named < kNamedPaths; ++p, ++named) {
      if (p > 0) text += ", ";
      text += paths[p];
    }
    text += " (" + reason + ")";
  }
  if (failures.size() > named) text += "; and " + std::to_string(failures.size() - named) + " more";
  return text;
}

}  // namespace tolmo::updater
