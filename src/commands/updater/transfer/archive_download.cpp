// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/archive_download.h"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commands/updater/transfer/archive_file.h"
#include "commands/updater/transfer/archive_transfer.h"
#include "commands/updater/transfer/kept_digest.h"
#include "commands/updater/transfer/resume_record.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Waits `wait`, or less when `stop` is asked.
void wait_unless_stopped(std::chrono::milliseconds wait, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, wait, [] { return false; });
}

std::string damaged_text(const std::string& url, const std::string& want, const std::string& got) {
  return "The download of " + url + " is damaged: expected SHA-256 " + want + ", got " + got;
}

// The resume decision of one archive's download, over as many requests as
// it takes (archive_transfer.h makes each). An archive the catalogue pins
// (digest and length) may be continued: from what an earlier run left, with
// the validator its resume record keeps, and within this call after a
// transfer that broke off. Any other archive is fetched whole by one
// request, its file emptied first. The length and digest of the whole file
// decide whether the download is done.
class ArchiveDownload {
 public:
  ArchiveDownload(const DownloadContext& context, const DownloadStep& step, ArchivePlace place,
                  ArchiveWatcher* watcher)
      : m_context(context),
        m_step(step),
        m_pinned(step.sha256 && step.size),
        m_file(std::move(place), watcher),
        m_transfer(context, step, m_file,
                   [this](const platform::HttpResponseHead& head) { return begin_whole(head); }) {}

  Result<void> run() {
    TRY_ASSIGN(bool done, take_kept_file());
    if (done) return {};
    std::size_t retries = 0;
    for (;;) {
      ArchiveTransfer::Outcome attempt = m_transfer.fetch(m_kept, m_validator);
      if (m_transfer.continued()) m_continued = true;
      switch (attempt.end) {
        case ArchiveTransfer::End::Complete: {
          TRY_ASSIGN(bool done, finish());
          if (done) return {};
          continue;  // fetched whole once more
        }
        case ArchiveTransfer::End::WantWhole:
          // The host did not answer the range as asked: no more ranges.
          m_ranges_refused = true;
          m_kept = 0;
          continue;
        case ArchiveTransfer::End::Refused:
          return discard(std::move(attempt.text));
        case ArchiveTransfer::End::Failed:
          return Err(std::move(attempt.text));
        case ArchiveTransfer::End::Broke:
          if (m_pinned && m_file.held() == *m_step.size && !m_context.stop.stop_requested()) {
            // Every byte is in: the digest says whether it is the archive
            // before anything more is asked for.
            TRY_ASSIGN(bool done, finish());
            if (done) return {};
            continue;
          }
          if (!m_pinned || !m_transfer.answered() || retries >= m_context.retry_waits.size() ||
              m_context.stop.stop_requested()) {
            return broke(std::move(attempt.text));
          }
          wait_unless_stopped(m_context.retry_waits[retries++], m_context.stop);
          if (m_context.stop.stop_requested()) {
            return broke(platform::kTransferStoppedText);
          }
          // Continued from what the file holds when the host gave a
          // validator; fetched whole otherwise.
          m_kept = m_validator && !m_ranges_refused ? m_file.held() : 0;
          continue;
      }
    }
  }

 private:
  // A partial archive an earlier run left, with the record that says what
  // it belongs to, is kept and hashed: its bytes count as received. A
  // complete one that matches the digest is the download. Returns whether
  // it is.
  //
  // An archive the catalogue does not pin is continued the same way when
  // its record names its whole length: the CRC-32 and size of every entry,
  // checked as the archive is applied, then judge it (see continued()).
  Result<bool> take_kept_file() {
    const ArchivePlace& place = m_file.place();
    auto record = read_resume_record(place.folder, place.name);
    if (!record || record->url != m_step.url ||
        record->sha256 != m_step.sha256.value_or(kUnpinnedDigest) || record->size == 0 ||
        (m_step.size && record->size != *m_step.size)) {
      return false;
    }
    auto info = place.folder.status(place.name, platform::LinkRule::none());
    if (!info || !*info || !S_ISREG((*info)->st_mode) ||
        static_cast<std::uint64_t>((*info)->st_size) > record->size || (*info)->st_size == 0) {
      return false;
    }
    const auto kept = static_cast<std::uint64_t>((*info)->st_size);
    // The digest a stopped run of this process left for the file as it is
    // spares reading the kept bytes back.
    std::unique_ptr<signing::Sha256Pipeline> digest =
        m_pinned ? take_kept_digest(place.path(), kept) : nullptr;
    if (!(digest ? m_file.adopt_hashed(kept, std::move(digest)) : m_file.adopt(kept, m_pinned))) {
      return false;
    }
    m_transfer.expect_whole_size(record->size);
    m_validator = record->validator;
    m_kept = kept;
    m_continued = true;
    if (kept < record->size) return false;
    // Complete already (the run that fetched it ended before applying it).
    return finish();
  }

  // An answer carries the whole archive: the file is emptied, and the
  // host's validator is kept beside it for a later continuation, with the
  // archive's length (the catalogue's, else the answer's).
  Result<void> begin_whole(const platform::HttpResponseHead& head) {
    remove_resume_record(m_file.place().folder, m_file.place().name);
    TRY(m_file.open_emptied(m_step.sha256.has_value()));
    m_kept = 0;
    m_continued = false;
    m_validator = range_validator(head);
    const std::uint64_t size = m_step.size.value_or(head.content_length.value_or(0));
    m_transfer.expect_whole_size(size);
    // An archive of unknown length cannot be continued by an exact range.
    if (size == 0) m_validator.reset();
    // Without a record the next run fetches the archive whole; this one
    // can still continue it.
    if (m_validator) {
      (void)write_resume_record(
          m_file.place().folder, m_file.place().name,
          {m_step.url, m_step.sha256.value_or(kUnpinnedDigest), size, *m_validator});
    }
    return {};
  }

  // The body has ended: checks length and digest. Returns whether the
  // download is done; false when a continued file proved wrong and is to be
  // fetched whole once more.
  Result<bool> finish() {
    if (m_step.size && m_file.held() != *m_step.size) {
      return discard(length_error_text(m_step.url, m_file.held(), *m_step.size));
    }
    std::optional<std::string> got = m_file.take_digest();
    if (!got) return true;
    if (*got == *m_step.sha256) return true;
    if (m_continued && !m_fetched_whole_again) {
      // Bytes of two answers that do not make the archive: start over.
      m_fetched_whole_again = true;
      forget_file();
      m_kept = 0;
      m_continued = false;
      return false;
    }
    return discard(damaged_text(m_step.url, *m_step.sha256, *got));
  }

  // A refused download keeps nothing.
  tl::unexpected<std::string> discard(std::string text) {
    forget_file();
    return Err(std::move(text));
  }

  // A transfer that broke off keeps its file where it can be continued,
  // and this process the digest of what it holds.
  tl::unexpected<std::string> broke(std::string text) {
    if (m_pinned && !m_validator) forget_file();
    if (m_pinned && m_validator) keep_digest(m_file.path(), m_file.release_digest(), m_file.held());
    return Err(std::move(text));
  }

  void forget_file() {
    remove_resume_record(m_file.place().folder, m_file.place().name);
    m_file.forget();
  }

  const DownloadContext& m_context;
  const DownloadStep& m_step;
  const bool m_pinned;
  ArchiveFile m_file;
  ArchiveTransfer m_transfer;

  std::uint64_t m_kept = 0;  // bytes the next request continues from; 0: whole
  std::optional<std::string> m_validator;
  bool m_continued = false;            // the file holds bytes of more than one answer
  bool m_fetched_whole_again = false;  // after a continuation proved wrong
  bool m_ranges_refused = false;       // the host answered a range otherwise

 public:
  bool continued() const { return m_continued; }
};

}  // namespace

Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              ArchivePlace place, ArchiveWatcher* watcher, bool* continued) {
  ArchiveDownload download(context, step, std::move(place), watcher);
  Result<void> done = download.run();
  if (continued) *continued = download.continued();
  return done;
}

Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const fs::path& archive_path, ArchiveWatcher* watcher,
                              bool* continued) {
  std::error_code ignored;
  fs::create_directories(archive_path.parent_path(), ignored);
  TRY_ASSIGN(platform::RootedFolder folder,
             platform::RootedFolder::open(archive_path.parent_path()));
  return download_archive(context, step,
                          ArchivePlace{std::move(folder), archive_path.filename().string()},
                          watcher, continued);
}

}  // namespace tolmo::updater
