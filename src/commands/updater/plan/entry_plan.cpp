// SPDX-License-Identifier: MIT
#include "commands/updater/plan/entry_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/file_io.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/extraction.h"
#include "commands/updater/plan/range_request.h"
#include "commands/updater/record/install_record.h"
#include "signing/sha256.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// A manifest held in memory while planning, at most.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

ArchiveKind kind_of(const DownloadStep& step, const std::string& content_url) {
  return step.url == archive_url(content_url, step.version, ArchiveKind::Base) ? ArchiveKind::Base
                                                                               : ArchiveKind::Patch;
}

const VersionEntry* catalogue_entry(const VersionHistory& history, const DownloadStep& step,
                                    ArchiveKind kind) {
  for (const VersionEntry& entry : history.versions) {
    if (entry.version == step.version && (entry.type == "base") == (kind == ArchiveKind::Base)) {
      return &entry;
    }
  }
  return nullptr;
}

std::string digest_of(std::string_view bytes) {
  signing::Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

// Whether an index describes this central directory: as many entries, and
// each with the directory record's name, size and CRC-32.
bool index_matches_directory(const std::vector<IndexedEntry>& index,
                             const std::vector<zip::ZipEntry>& directory) {
  if (index.size() != directory.size()) return false;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i].name != directory[i].name || index[i].size != directory[i].uncompressed_size ||
        index[i].crc32 != directory[i].crc32) {
      return false;
    }
  }
  return true;
}

// The index of the last entry of the archive that writes the top-level
// manifest.txt.
std::optional<std::size_t> manifest_entry(const std::vector<zip::ZipEntry>& entries) {
  for (std::size_t e = entries.size(); e-- > 0;) {
    const zip::ZipEntry& entry = entries[e];
    if (!entry.is_directory() && !is_skipped_entry_name(entry.name) &&
        normal_path(entry.name) == "manifest.txt") {
      return e;
    }
  }
  return std::nullopt;
}

// One entry's content by a range request, checked; none when the host does
// not serve it or it fails a check.
Result<std::optional<std::string>> fetch_small_entry(const DownloadContext& context,
                                                     const PlanArchive& archive, std::size_t e,
                                                     std::uint64_t& fetched) {
  const zip::ZipEntry& entry = archive.remote.directory.entries[e];
  const std::uint64_t end =
      entry_span_end(archive.remote.directory, archive.starts, entry.local_header_offset);
  if (end <= entry.local_header_offset || entry.uncompressed_size > kMaxManifestBytes ||
      end - entry.local_header_offset > kMaxManifestBytes) {
    return std::optional<std::string>();
  }
  std::vector<std::uint8_t> bytes;
  TRY_ASSIGN(RangeReply reply,
             fetch_range(context.client, archive.step.url,
                         RangeSpec::bytes(entry.local_header_offset, end - 1), context.limits,
                         context.stop, [&](std::string_view chunk) {
                           bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                           fetched += chunk.size();
                           return Result<void>{};
                         }));
  if (!reply.served) return std::optional<std::string>();
  auto source = std::make_shared<zip::TailSource>(end, entry.local_header_offset, std::move(bytes));
  std::string content;
  Result<void> decoded = decode_entry(source, entry, end, [&](std::span<const std::uint8_t> piece) {
    content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return Result<void>{};
  });
  if (!decoded) return std::optional<std::string>();
  if (archive.index && digest_of(content) != (*archive.index)[e].sha256) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(content));
}

// Whether the install directory holds `relative` as a plain file of `size`
// bytes with this CRC-32 (and SHA-256, when given). Never follows a link
// at the last component.
bool file_matches(const fs::path& install_dir, const std::string& relative, std::uint64_t size,
                  std::uint32_t crc, const std::string* sha256, std::vector<std::uint8_t>& buffer) {
  int fd = ::open((install_dir / relative).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) == size;
  if (ok && size > kReadBuffer) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::optional<signing::Sha256> digest;
  if (sha256) digest.emplace();
  std::uint32_t sum = 0;
  std::uint64_t total = 0;
  while (ok) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    auto piece = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got));
    sum = zip::crc32_update(sum, piece);
    if (digest)
      digest->update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    total += static_cast<std::uint64_t>(got);
    if (total > size) ok = false;
  }
  ::close(fd);
  if (!ok || total != size || sum != crc) return false;
  return !digest || digest->hex_digest() == *sha256;
}

// The manifest.txt in the install directory now, if any.
Result<std::optional<ManifestPaths>> installed_manifest(const fs::path& install_dir) {
  const fs::path path = install_dir / "manifest.txt";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::optional<ManifestPaths>();
  TRY_ASSIGN(std::string text, read_file(path));
  std::optional<ManifestPaths> paths = parse_manifest(text, install_dir.native());
  if (!paths) return Err(std::string("manifest.txt is not UTF-8 text"));
  return paths;
}

// Groups the entries to fetch from one archive into requests.
ArchiveFetch plan_fetch(const PlanArchive& archive, std::vector<std::size_t> entries) {
  ArchiveFetch fetch;
  const zip::CentralDirectory& directory = archive.remote.directory;
  std::sort(entries.begin(), entries.end(), [&](std::size_t a, std::size_t b) {
    return directory.entries[a].local_header_offset < directory.entries[b].local_header_offset;
  });
  for (std::size_t e : entries) {
    const std::uint64_t first = directory.entries[e].local_header_offset;
    const std::uint64_t end = entry_span_end(directory, archive.starts, first);
    if (!fetch.spans.empty() && first <= fetch.spans.back().last + 1 + kMergeGap) {
      fetch.spans.back().last = std::max(fetch.spans.back().last, end - 1);
      fetch.spans.back().entries.push_back(e);
      continue;
    }
    fetch.spans.push_back({first, end - 1, {e}});
  }
  for (const FetchSpan& span : fetch.spans) fetch.bytes += span.last - span.first + 1;
  // Against the entries' part of the archive: the directory is in hand.
  if (!fetch.spans.empty() &&
      static_cast<double>(fetch.bytes) > kWholeShare * static_cast<double>(directory.offset)) {
    fetch.whole = true;
    fetch.bytes = archive.remote.archive_size;
  }
  return fetch;
}

// Whether the install directory holds nothing but the launcher's own
// files: then nothing on disk can be kept, and a first install streams.
bool holds_no_game_files(const fs::path& install_dir) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(install_dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name != kInstallMarkerName && name != kInstallRecordName &&
        entry.path() != staging_dir(install_dir) && name != ".version.txt.tmp") {
      return false;
    }
  }
  return true;
}

}  // namespace

fs::path entry_run_dir(const fs::path& install_dir) { return staging_dir(install_dir) / "entries"; }

std::string entry_file_name(const PlanArchive& archive, std::size_t entry) {
  return archive.step.version + (archive.kind == ArchiveKind::Base ? ".base." : ".patch.") +
         std::to_string(entry);
}

Json UpdateCost::to_json() const {
  Json cost = Json::object();
  cost["download"] = download;
  cost["write"] = write;
  cost["archives"] = archives;
  return cost;
}

Result<std::optional<EntryPlan>> make_entry_plan(const DownloadContext& context,
                                                 const fs::path& install_dir,
                                                 const std::vector<DownloadStep>& steps,
                                                 const VersionHistory& history) {
  const auto by_archive = [] { return std::optional<EntryPlan>(); };
  // A request ended by the run's stop is no reason to go archive by
  // archive: the run ends.
  const auto stopped = [&context] { return context.stop.stop_requested(); };
  const auto stopped_text = [] { return Err(std::string(platform::kTransferStoppedText)); };
  if (steps.empty() || (steps.size() == 1 && holds_no_game_files(install_dir))) {
    return by_archive();
  }
  const bool signed_content = !context.content_pubkey.empty();
  EntryPlan plan;
  // An archive the catalogue pins by its digest, and every archive under a
  // content key, is read in pieces only with a pinned entry index (its
  // digest covers only the whole): all are looked at before a byte of any
  // archive is asked for, and all indexes fetched before any directory.
  for (const DownloadStep& step : steps) {
    PlanArchive archive{.step = step, .kind = kind_of(step, context.content_url)};
    const VersionEntry* described = catalogue_entry(history, step, archive.kind);
    const EntryIndexPin* pin =
        described && described->entry_index ? &*described->entry_index : nullptr;
    if ((signed_content || step.sha256) && !pin) return by_archive();
    plan.archives.push_back(std::move(archive));
  }
  for (PlanArchive& archive : plan.archives) {
    const VersionEntry* described = catalogue_entry(history, archive.step, archive.kind);
    if (!described || !described->entry_index) continue;
    archive.index = fetch_entry_index(context.client, context.content_url, *described->entry_index,
                                      context.limits, context.stop, plan.planning_bytes);
    if (!archive.index && stopped()) return stopped_text();
    if (!archive.index && (signed_content || archive.step.sha256)) return by_archive();
  }
  for (PlanArchive& archive : plan.archives) {
    // A host that fails a request here fails the run archive by archive
    // too, after the archives before that one are applied, as it always has.
    Result<std::optional<RemoteDirectory>> remote =
        fetch_remote_directory(context.client, archive.step.url, archive.step.size, context.limits,
                               context.stop, plan.planning_bytes);
    if (stopped()) return stopped_text();
    if (!remote || !*remote || (*remote)->directory.entries.empty()) return by_archive();
    archive.remote = std::move(**remote);
    for (const zip::ZipEntry& entry : archive.remote.directory.entries) {
      archive.starts.push_back(entry.local_header_offset);
    }
    std::sort(archive.starts.begin(), archive.starts.end());
    if (archive.index &&
        !index_matches_directory(*archive.index, archive.remote.directory.entries)) {
      if (signed_content || archive.step.sha256) return by_archive();
      archive.index.reset();
    }
    if (std::optional<std::size_t> e = manifest_entry(archive.remote.directory.entries)) {
      Result<std::optional<std::string>> manifest =
          fetch_small_entry(context, archive, *e, plan.planning_bytes);
      if (stopped()) return stopped_text();
      if (!manifest || !*manifest) return by_archive();
      archive.manifest = std::move(*manifest);
    }
  }

  // A manifest that cannot be read fails the first clean-up, in its words.
  Result<std::optional<ManifestPaths>> before = installed_manifest(install_dir);
  if (!before) return by_archive();
  std::vector<TargetArchive> inputs;
  for (const PlanArchive& archive : plan.archives) {
    TargetArchive input{.entries = &archive.remote.directory.entries};
    if (archive.manifest) {
      input.manifest = parse_manifest(*archive.manifest, install_dir.native());
      if (!input.manifest) return by_archive();
    }
    inputs.push_back(std::move(input));
  }
  plan.target = plan_update_target(*before, inputs);

  // Reading a file only ever serves to keep it: one the install record
  // holds at the target's size but with another CRC-32, and that has not
  // changed since the record was written (its status change time, which
  // no writer can set back, is older), is fetched unread. A file a killed
  // run put in place, or the player changed, is newer: it is read.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>> recorded;
  struct stat record_info {};
  if (::stat(install_record_file(install_dir).c_str(), &record_info) == 0) {
    if (Result<std::optional<InstallRecord>> record = read_install_record(install_dir);
        record && *record) {
      for (const RecordedFile& file : (*record)->files) {
        recorded.emplace(file.path, std::make_pair(file.size, file.crc32));
      }
    }
  }
  const auto unchanged_since_record = [&](const std::string& relative) {
    struct stat info {};
    if (::lstat((install_dir / relative).c_str(), &info) != 0) return false;
    const timespec& changed = info.st_ctim;
    const timespec& written = record_info.st_mtim;
    return changed.tv_sec < written.tv_sec ||
           (changed.tv_sec == written.tv_sec && changed.tv_nsec < written.tv_nsec);
  };
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::vector<std::vector<std::size_t>> wanted(plan.archives.size());
  plan.kept.assign(plan.target.files.size(), 0);
  plan.staged.assign(plan.target.files.size(), 0);
  const fs::path staged_dir = entry_run_dir(install_dir);
  for (std::size_t i = 0; i < plan.target.files.size(); ++i) {
    // Reading a large install takes a while.
    if (stopped()) return stopped_text();
    const TargetFile& file = plan.target.files[i];
    const PlanArchive& archive = plan.archives[file.archive];
    const zip::ZipEntry& entry = archive.remote.directory.entries[file.entry];
    const std::string* sha = archive.index ? &(*archive.index)[file.entry].sha256 : nullptr;
    auto known = recorded.find(file.path);
    const bool known_other =
        known != recorded.end() && known->second.first == entry.uncompressed_size &&
        known->second.second != entry.crc32 && unchanged_since_record(file.path);
    if (!known_other &&
        file_matches(install_dir, file.path, entry.uncompressed_size, entry.crc32, sha, buffer)) {
      plan.kept[i] = 1;
      continue;
    }
    plan.write = saturating_add(plan.write, entry.uncompressed_size);
    // The manifest is in hand already.
    if (file.path == "manifest.txt" && archive.manifest) continue;
    if (file_matches(staged_dir, entry_file_name(archive, file.entry), entry.uncompressed_size,
                     entry.crc32, sha, buffer)) {
      plan.staged[i] = 1;
      continue;
    }
    wanted[file.archive].push_back(file.entry);
  }
  plan.download = plan.planning_bytes;
  for (std::size_t k = 0; k < plan.archives.size(); ++k) {
    plan.fetches.push_back(plan_fetch(plan.archives[k], std::move(wanted[k])));
    plan.download = saturating_add(plan.download, plan.fetches.back().bytes);
    if (plan.fetches.back().bytes > 0) ++plan.touched;
  }
  if (plan.archives.size() == 1 && plan.fetches[0].whole) return by_archive();
  return std::optional<EntryPlan>(std::move(plan));
}

}  // namespace tolmo::updater
