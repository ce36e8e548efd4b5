// SPDX-License-Identifier: MIT
#include "commands/updater/repair_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/download_update.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/record/verify_progress.h"
#include "commands/updater/transfer/archive_download.h"
#include "commands/updater/verify_install.h"
#include "zip/decoders.h"
#include "zip/entry_reader.h"
#include "zip/records.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kLzmaEndMarkerFlag = 0x0002;
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Paths named in a failure text, at most.
constexpr std::size_t kNamedPaths = 5;

fs::path repair_dir(const fs::path& install_dir) { return staging_dir(install_dir) / "repair"; }

// The bytes of an archive from `base` on, as a range answer left them in a
// file: offsets are the archive's own, and nothing before `base` exists.
class RangeSource final : public zip::ByteSource {
 public:
  RangeSource(std::unique_ptr<zip::FileSource> file, std::uint64_t base)
      : m_file(std::move(file)), m_base(base) {}
  std::uint64_t size() const override { return m_base + m_file->size(); }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset < m_base) return Err(zip::kUnexpectedEndOfFile);
    return m_file->read_exact(offset - m_base, out);
  }

 private:
  std::unique_ptr<zip::FileSource> m_file;
  std::uint64_t m_base;
};

Result<std::unique_ptr<zip::FileSource>> open_source(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  return zip::FileSource::adopt(fd);
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST and LAST.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  const char* end = value.data() + value.size();
  auto [p, ec] = std::from_chars(value.data(), end, first);
  if (ec != std::errc() || p == end || *p != '-') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, last);
  if (ec2 != std::errc() || q == end || *q != '/' || last < first) return std::nullopt;
  return std::make_pair(first, last);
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

class Repair {
 public:
  Repair(const DownloadContext& context, const fs::path& install_dir, const InstallRecord& record)
      : m_context(context), m_install_dir(install_dir), m_record(record) {}

  // Brings back the files `damaged` names (indices into the record), archive
  // by archive; what fails is noted per file.
  void run(const std::vector<std::size_t>& damaged) {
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

  const std::map<std::size_t, std::string>& failures() const { return m_failures; }

 private:
  static std::uint64_t span_of(const RecordedFile& file) {
    return file.data_offset - file.local_header_offset + file.compressed_size;
  }
  std::string message() const { return "Repairing files\u2026"; }

  void repair_archive(const RecordedArchive& archive, const std::vector<std::size_t>& files) {
    const std::string url = archive_url(m_context.content_url, archive.version, archive.kind);
    const fs::path whole =
        repair_dir(m_install_dir) /
        (archive.version + "." + (archive.kind == ArchiveKind::Base ? "base" : "patch") + ".zip");
    if (!m_context.content_pubkey.empty()) {
      if (Result<void> fetched = fetch_signed_archive(archive, url, whole); !fetched) {
        for (std::size_t i : files) m_failures[i] = fetched.error();
        return;
      }
      repair_from_whole(whole, url, files);
      return;
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::size_t i = files[k];
      const fs::path part = repair_dir(m_install_dir) / ("entry-" + std::to_string(i));
      Result<Answer> answer = fetch_range(url, m_record.files[i], part, whole);
      if (!answer) {
        m_failures[i] = answer.error();
        // The archive is not served at all: the rest of it would fail alike.
        if (m_archive_missing) {
          for (std::size_t j = k + 1; j < files.size(); ++j) m_failures[files[j]] = answer.error();
          return;
        }
        continue;
      }
      if (*answer == Answer::Whole) {
        repair_from_whole(whole, url, std::vector<std::size_t>(files.begin() + k, files.end()));
        return;
      }
      if (Result<void> written = repair_from_range(m_record.files[i], part); !written) {
        m_failures[i] = written.error();
      }
      (void)::unlink(part.c_str());
    }
  }

  // With a content key: the whole archive, checked against the digest and
  // length the signed catalogue gives for it.
  Result<void> fetch_signed_archive(const RecordedArchive& archive, const std::string& url,
                                    const fs::path& whole) {
    if (!m_catalogue) {
      TRY_ASSIGN(VersionHistory history,
                 fetch_version_history(m_context.client, m_context.content_url, m_context.limits,
                                       m_context.content_pubkey));
      m_catalogue = std::move(history);
    }
    DownloadStep step{.url = url, .version = archive.version};
    for (const VersionEntry& entry : m_catalogue->versions) {
      if (entry.version == archive.version &&
          (entry.type == "base") == (archive.kind == ArchiveKind::Base) && entry.sha256) {
        step.sha256 = entry.sha256;
        step.size = entry.size;
        break;
      }
    }
    if (!step.sha256) return Err("The signed version catalogue gives no SHA-256 for " + url);
    RepairingSink sink(m_context.events, m_fetched, m_to_fetch);
    DownloadContext forwarding{m_context.client,   m_context.content_url, sink,
                               m_context.blocking, m_context.limits,      m_context.content_pubkey};
    Result<void> downloaded = download_archive(forwarding, step, whole);
    m_fetched += sink.received();
    return downloaded;
  }

  enum class Answer { Range, Whole };

  // One entry's local header and data by a range request, into `part`; a
  // host that answers with the whole archive leaves it in `whole`.
  Result<Answer> fetch_range(const std::string& url, const RecordedFile& file, const fs::path& part,
                             const fs::path& whole) {
    const std::uint64_t first = file.local_header_offset;
    const std::uint64_t length = span_of(file);
    platform::HttpRequest request;
    request.url = url;
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1)});
    std::optional<OutputFile> out;
    bool is_whole = false;
    std::uint64_t received = 0;
    m_archive_missing = false;
    auto open_body = [&](const platform::HttpResponseHead& head)
        -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
      if (head.status == 206) {
        auto range = head.header("content-range");
        auto bounds = range ? parse_content_range(*range) : std::nullopt;
        if (!bounds || bounds->first != first || bounds->second != first + length - 1) {
          return Err("The content host answered a range request for " + url + " with other bytes");
        }
      } else if (head.status == 200) {
        is_whole = true;
        // The rest of the archive joins what is to be fetched.
        if (head.content_length && *head.content_length > length) {
          m_to_fetch += *head.content_length - length;
        }
      } else {
        if (head.status == 404 || head.status == 410) m_archive_missing = true;
        return Err(platform::http_status_error_text(head.status, url));
      }
      TRY(make_directories(repair_dir(m_install_dir)));
      TRY_ASSIGN(OutputFile created, OutputFile::create_in_place(is_whole ? whole : part));
      out.emplace(std::move(created));
      return platform::HttpClient::ChunkHandler([&](std::string_view chunk) -> Result<void> {
        if (!is_whole && chunk.size() > length - received) {
          return Err("The content host answered a range request for " + url + " with other bytes");
        }
        TRY(out->write(chunk));
        received += chunk.size();
        m_fetched += chunk.size();
        emit_verify_progress(m_context.events, VerifyPhase::Repairing, m_fetched,
                             std::max(m_fetched, m_to_fetch), message());
        return {};
      });
    };
    TRY(m_context.client.stream(request, m_context.limits, open_body));
    if (!out) return Err(platform::sending_error_text(url));
    TRY(out->commit());
    if (!is_whole && received != length) {
      return Err("The content host answered a range request for " + url + " with other bytes");
    }
    return is_whole ? Answer::Whole : Answer::Range;
  }

  Result<void> repair_from_range(const RecordedFile& file, const fs::path& part) {
    TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, open_source(part));
    auto source = std::make_shared<RangeSource>(std::move(bytes), file.local_header_offset);
    std::array<std::uint8_t, zip::kLocalHeaderSize> header{};
    TRY(source->read_exact(file.local_header_offset, header));
    if (zip::le32(header.data()) != zip::kLocalHeaderSignature ||
        file.local_header_offset + zip::kLocalHeaderSize +
                zip::le16(header.data() + zip::kLocalNameLengthOffset) +
                zip::le16(header.data() + zip::kLocalExtraLengthOffset) !=
            file.data_offset) {
      return Err(zip::kInvalidChecksum);
    }
    if (file.flags & kEncryptedFlag) return Err(zip::kPasswordRequired);
    if (!zip::is_supported_method(file.method)) return Err(zip::kMethodNotSupported);
    auto input =
        std::make_unique<zip::CompressedInput>(source, file.data_offset, file.compressed_size);
    TRY_ASSIGN(std::unique_ptr<zip::Decoder> decoder,
               zip::make_decoder(file.method, std::move(input), file.size,
                                 (file.flags & kLzmaEndMarkerFlag) != 0));
    return write_file(file, zip::EntryReader(std::move(decoder), file.crc32, file.size));
  }

  void repair_from_whole(const fs::path& whole, const std::string& url,
                         const std::vector<std::size_t>& files) {
    Result<zip::ZipArchive> zip = [&]() -> Result<zip::ZipArchive> {
      TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, open_source(whole));
      return zip::ZipArchive::open(std::move(bytes));
    }();
    for (std::size_t i : files) {
      if (!zip) {
        m_failures[i] = zip.error();
        continue;
      }
      const RecordedFile& file = m_record.files[i];
      std::optional<std::size_t> index;
      if (file.entry_index < zip->entry_count() &&
          recorded_path_of_entry(zip->entry(file.entry_index).name) == file.path) {
        index = file.entry_index;
      } else {
        for (std::size_t e = zip->entry_count(); e-- > 0;) {
          if (recorded_path_of_entry(zip->entry(e).name) == file.path) {
            index = e;
            break;
          }
        }
      }
      if (!index || zip->entry(*index).crc32 != file.crc32 ||
          zip->entry(*index).uncompressed_size != file.size) {
        m_failures[i] = "The archive at " + url + " no longer holds this file as it was installed";
        continue;
      }
      Result<void> written = [&]() -> Result<void> {
        TRY_ASSIGN(zip::EntryReader reader, zip->open_entry(*index));
        return write_file(file, std::move(reader));
      }();
      if (!written) m_failures[i] = written.error();
    }
    (void)::unlink(whole.c_str());
  }

  // Writes the checked content beside the target and renames it over the
  // target only once the reader has vouched for all of it. Under the
  // extraction's temporary name: a killed repair's temporary files are
  // deleted by the next clean-up like a killed extraction's.
  Result<void> write_file(const RecordedFile& file, zip::EntryReader reader) {
    const fs::path target = m_install_dir / file.path;
    TRY(make_directories(target.parent_path()));
    TRY_ASSIGN(OutputFile out, OutputFile::create(target, kExtractionTemporaryTag));
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (;;) {
      TRY_ASSIGN(std::size_t n, reader.read(buffer));
      if (n == 0) break;
      TRY(out.write(std::span(buffer).first(n)));
    }
    TRY(out.sync());
    return out.commit();
  }

  const DownloadContext& m_context;
  const fs::path& m_install_dir;
  const InstallRecord& m_record;
  std::optional<VersionHistory> m_catalogue;
  std::uint64_t m_fetched = 0;
  std::uint64_t m_to_fetch = 0;
  bool m_archive_missing = false;
  std::map<std::size_t, std::string> m_failures;  // by record index
};

// "Could not repair 3 files: a, b (why); c (why)": the paths grouped by
// what kept them back, at most kNamedPaths named.
std::string failure_text(const InstallRecord& record,
                         const std::map<std::size_t, std::string>& failures) {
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

Result<Json> reinstall(const DownloadContext& context, const fs::path& install_dir) {
  {
    TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
    std::error_code ignored;
    fs::remove(version_file(install_dir), ignored);
    fs::remove(install_record_file(install_dir), ignored);
  }
  // The base first, then the patches from it.
  TRY(download_update(context, install_dir.string()));
  if (read_installed_version(install_dir).empty()) return Err("The game could not be reinstalled");
  TRY(download_update(context, install_dir.string()));
  emit_verify_progress(context.events, VerifyPhase::Done, 0, 0, "The game was reinstalled.");
  Json result = Json::object();
  result["repaired"] = Json::array();
  result["reinstalled"] = true;
  return result;
}

}  // namespace

Result<Json> repair_install_command(const DownloadContext& context,
                                    const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  TRY(make_directories(install_dir));
  std::optional<InstallRecord> record;
  {
    TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
    Result<std::optional<InstallRecord>> read = read_install_record(install_dir);
    if (!read && read.error() != kUnreadableRecordText) return Err(read.error());
    if (read) record = std::move(*read);
    if (record && record->complete) {
      return [&]() -> Result<Json> {
        emit_verify_progress(context.events, VerifyPhase::Verifying, 0, record->files.size(),
                             "Checking files\u2026");
        std::vector<std::size_t> damaged =
            find_damaged_files(install_dir, *record, &context.events);
        std::error_code ignored;
        fs::remove_all(repair_dir(install_dir), ignored);
        Repair repair(context, install_dir, *record);
        if (!damaged.empty()) repair.run(damaged);
        fs::remove_all(repair_dir(install_dir), ignored);
        // Left only when a download's archive waits there.
        fs::remove(staging_dir(install_dir), ignored);
        TRY(mark_bundle_executables(install_dir));
        std::vector<std::size_t> still = find_damaged_files(install_dir, *record, &context.events);
        std::map<std::size_t, std::string> failures = repair.failures();
        for (std::size_t i : still) {
          if (!failures.contains(i)) failures[i] = "still damaged after the repair";
        }
        Json repaired = Json::array();
        for (std::size_t i : damaged) {
          if (!failures.contains(i)) repaired.push_back(record->files[i].path);
        }
        if (!failures.empty()) {
          std::string text = failure_text(*record, failures);
          emit_verify_progress(context.events, VerifyPhase::Done, 0, 0, text);
          return Err(std::move(text));
        }
        emit_verify_progress(context.events, VerifyPhase::Done, repaired.size(), repaired.size(),
                             "Repaired " + std::to_string(repaired.size()) +
                                 (repaired.size() == 1 ? " file." : " files."));
        Json result = Json::object();
        result["repaired"] = std::move(repaired);
        return result;
      }();
    }
  }
  return reinstall(context, install_dir);
}

}  // namespace tolmo::updater
