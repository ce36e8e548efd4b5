// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/archive_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/system_error.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/transfer/resume_record.h"
#include "signing/sha256.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// The received pieces (often 16 KiB on a fast link) are gathered and go to
// the kernel in writes of this size: on ext4 here, 1 GiB written in 16 KiB
// writes costs 0.36 s of system time and 0.10 s to delete, in 256 KiB ones
// 0.18 s and 0.05 s (the page cache then holds larger folios). Much larger
// writes cost more again.
constexpr std::size_t kWriteBlock = 256 * 1024;
// The kept part of a partial archive is read back for its digest in blocks
// of this size.
constexpr std::size_t kPrefixBlock = 1 << 20;

std::string length_error_text(const std::string& url, std::uint64_t got, std::uint64_t want) {
  return "The download of " + url + " has " + std::to_string(got) + " bytes, the catalogue says " +
         std::to_string(want);
}

std::string damaged_text(const std::string& url, const std::string& want, const std::string& got) {
  return "The download of " + url + " is damaged: expected SHA-256 " + want + ", got " + got;
}

// The archive file, open for writing at its end.
class ArchiveFile {
 public:
  // Emptied, created when missing (mode 0666 less the umask).
  static Result<ArchiveFile> open_emptied(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_system_error_text());
    return ArchiveFile(fd);
  }
  // Its first `length` bytes kept, anything beyond them cut off.
  static Result<ArchiveFile> open_kept(const fs::path& path, std::uint64_t length) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Err(last_system_error_text());
    ArchiveFile file(fd);
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0 ||
        ::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
      return Err(last_system_error_text());
    }
    return file;
  }

  ArchiveFile(ArchiveFile&& other) noexcept
      : m_fd(std::exchange(other.m_fd, -1)), m_pending(std::move(other.m_pending)) {}
  ArchiveFile& operator=(ArchiveFile&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = std::exchange(other.m_fd, -1);
      m_pending = std::move(other.m_pending);
    }
    return *this;
  }
  // Bytes not yet written are dropped: a file closed without close() is
  // being given up.
  ~ArchiveFile() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // Appends; the bytes reach the file in blocks (or at close()).
  Result<void> write(std::string_view bytes) {
    if (m_pending.empty() && bytes.size() >= kWriteBlock) return write_out(bytes);
    if (m_pending.capacity() < kWriteBlock) m_pending.reserve(kWriteBlock);
    while (!bytes.empty()) {
      std::size_t take = std::min(bytes.size(), kWriteBlock - m_pending.size());
      m_pending.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (m_pending.size() == kWriteBlock) TRY(write_pending());
    }
    return {};
  }
  // Bytes given to write() that the file does not hold yet.
  std::size_t unwritten() const { return m_pending.size(); }

  Result<void> close() {
    if (m_fd < 0) return {};
    Result<void> written = write_pending();
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR && written) {
      return Err(last_system_error_text());
    }
    return written;
  }

 private:
  explicit ArchiveFile(int fd) : m_fd(fd) {}

  Result<void> write_pending() {
    Result<void> written = write_out(m_pending);
    m_pending.clear();
    return written;
  }
  Result<void> write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(last_system_error_text());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int m_fd = -1;
  std::string m_pending;
};

// Feeds the first `length` bytes of `path` to `digest`.
Result<void> hash_prefix(const fs::path& path, std::uint64_t length,
                         signing::Sha256Pipeline& digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err(last_system_error_text());
  std::string block(kPrefixBlock, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = n < 0 ? last_system_error_text() : "the archive file ended early";
      ::close(fd);
      return Err(text);
    }
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return {};
}

// One archive's download, over as many requests as it takes. An archive the
// catalogue pins (digest and length) may be continued: from what an earlier
// run left, and within this call after a transfer that broke off. Any other
// archive is fetched whole by one request, its file emptied first.
class ArchiveDownload {
 public:
  ArchiveDownload(const DownloadContext& context, const DownloadStep& step, fs::path path,
                  ArchiveWatcher* watcher)
      : m_context(context),
        m_step(step),
        m_path(std::move(path)),
        m_watcher(watcher),
        m_pinned(step.sha256 && step.size),
        m_message("Downloading v" + step.version + "\u2026") {}

  Result<void> run() {
    if (m_pinned) {
      TRY_ASSIGN(bool done, take_kept_file());
      if (done) return {};
    }
    std::size_t retries = 0;
    for (;;) {
      Attempt attempt = fetch();
      switch (attempt.end) {
        case End::Complete: {
          TRY_ASSIGN(bool done, finish());
          if (done) return {};
          continue;  // fetched whole once more
        }
        case End::WantWhole:
          // The host did not answer the range as asked: no more ranges.
          m_ranges_refused = true;
          m_kept = 0;
          continue;
        case End::Refused:
          return discard(std::move(attempt.text));
        case End::Failed:
          return Err(std::move(attempt.text));
        case End::Broke:
          if (!m_pinned || !m_answered || retries >= m_context.retry_waits.size()) {
            return broke(std::move(attempt.text));
          }
          std::this_thread::sleep_for(m_context.retry_waits[retries++]);
          // Continued from what the file holds when the host gave a
          // validator; fetched whole otherwise.
          m_kept = m_validator && !m_ranges_refused ? m_received : 0;
          continue;
      }
    }
  }

 private:
  enum class End { Complete, Broke, WantWhole, Refused, Failed };
  struct Attempt {
    End end;
    std::string text = {};
  };

  // A partial archive an earlier run left, with the record that says what
  // it belongs to, is kept and hashed: its bytes count as received. A
  // complete one that matches the digest is the download. Returns whether
  // it is.
  Result<bool> take_kept_file() {
    auto record = read_resume_record(m_path);
    struct stat info {};
    if (!record || record->url != m_step.url || record->sha256 != *m_step.sha256 ||
        record->size != *m_step.size || ::lstat(m_path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > *m_step.size ||
        info.st_size == 0) {
      return false;
    }
    const auto kept = static_cast<std::uint64_t>(info.st_size);
    m_digest.emplace();
    tell_grown(kept);
    if (!hash_prefix(m_path, kept, *m_digest)) {
      restart_watcher();
      m_digest.reset();
      return false;
    }
    m_validator = record->validator;
    m_kept = m_received = kept;
    m_continued = true;
    if (kept < *m_step.size) return false;
    // Complete already (the run that fetched it ended before applying it).
    return finish();
  }

  Attempt fetch() {
    m_own_failure.reset();
    m_refused = false;
    m_wants_whole = false;
    m_opened.reset();
    const bool ranged = m_kept > 0;
    platform::HttpRequest request;
    request.url = m_step.url;
    if (ranged) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(m_kept) + "-"});
      request.headers.push_back({"If-Range", *m_validator});
    }
    auto open_body = [&](const platform::HttpResponseHead& head)
        -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
      auto opened = open(head, ranged);
      if (!opened) m_own_failure = opened.error();
      return opened;
    };
    auto streamed = m_context.client.stream(request, m_context.limits, open_body);
    Result<void> closed = m_opened ? m_opened->close() : Result<void>{};
    m_opened.reset();
    if (m_wants_whole) return {End::WantWhole};
    if (!streamed && m_refused) return {End::Refused, streamed.error()};
    // The file could not take what was received.
    if (!closed) return {End::Refused, closed.error()};
    if (m_file_open) tell_grown(m_received);
    if (!streamed) {
      if (m_own_failure) return {End::Failed, streamed.error()};
      return {End::Broke, streamed.error()};
    }
    // A transfer that succeeds has had its head accepted.
    if (!m_file_open) return {End::Failed, platform::sending_error_text(m_step.url)};
    return {End::Complete};
  }

  // Takes the head of an answer: where its body goes, or why not.
  Result<std::optional<platform::HttpClient::ChunkHandler>> open(
      const platform::HttpResponseHead& head, bool ranged) {
    m_file_open = false;
    // The range could not be served from what this host has now.
    if (ranged && head.status == 416) {
      m_wants_whole = true;
      return std::nullopt;
    }
    if (head.status < 200 || head.status > 299) {
      return Err(platform::http_status_error_text(head.status, m_step.url));
    }
    m_answered = true;
    std::uint64_t total = 0;
    if (ranged && head.status == 206) {
      TRY_ASSIGN(bool continued, open_continued(head));
      if (!continued) {
        m_wants_whole = true;
        return std::nullopt;
      }
      total = *m_step.size;
    } else {
      TRY(open_whole(head));
      total = head.content_length.value_or(0);
    }
    m_file_open = true;
    return platform::HttpClient::ChunkHandler(
        [this, total](std::string_view chunk) -> Result<void> {
          // Without a declared length, a body that runs on is cut off here
          // rather than written to the end.
          if (m_step.size && chunk.size() > *m_step.size - m_received) {
            return refuse("The download of " + m_step.url + " has more bytes than the " +
                          std::to_string(*m_step.size) + " the catalogue says");
          }
          const std::size_t pending = m_opened->unwritten();
          if (auto written = m_opened->write(chunk); !written) return refuse(written.error());
          if (m_digest) m_digest->update(chunk);
          m_received += chunk.size();
          // The watcher hears of each block as it reaches the file.
          if (m_opened->unwritten() < pending + chunk.size()) {
            tell_grown(m_received - m_opened->unwritten());
          }
          emit_progress(m_context.events, ProgressPhase::Downloading, m_received, total, m_message);
          return {};
        });
  }

  // A 206 answer to the range asked for: the body is appended to the kept
  // bytes. Returns false when the answer holds some other range.
  Result<bool> open_continued(const platform::HttpResponseHead& head) {
    const std::uint64_t size = *m_step.size;
    auto range = parse_content_range(head.header("content-range").value_or(""));
    if (!range || range->first != m_kept || range->last != size - 1 ||
        (range->complete && *range->complete != size) ||
        (head.content_length && *head.content_length != size - m_kept)) {
      return false;
    }
    // Only what is still to come needs room.
    TRY(check_free_space(m_path.parent_path(), size - m_kept));
    auto file = ArchiveFile::open_kept(m_path, m_kept);
    if (!file) return refuse(file.error());
    m_opened.emplace(std::move(*file));
    m_received = m_kept;
    m_continued = true;
    tell_grown(m_kept);
    return true;
  }

  // Any other 2xx answer carries the whole archive: the file is emptied.
  Result<void> open_whole(const platform::HttpResponseHead& head) {
    if (m_step.size && head.content_length && *head.content_length != *m_step.size) {
      return refuse(length_error_text(m_step.url, *head.content_length, *m_step.size));
    }
    TRY(make_directories(m_path.parent_path()));
    // Without a declared length, the catalogue's says what is coming.
    TRY(check_download_space(m_path, head.content_length.value_or(m_step.size.value_or(0))));
    remove_resume_record(m_path);
    TRY_ASSIGN(ArchiveFile file, ArchiveFile::open_emptied(m_path));
    m_opened.emplace(std::move(file));
    restart_watcher();
    tell_grown(0);
    m_received = m_kept = 0;
    m_continued = false;
    m_digest.reset();
    if (m_step.sha256) m_digest.emplace();
    if (m_pinned) {
      m_validator = range_validator(head);
      // Without a record the next run fetches the archive whole; this one
      // can still continue it.
      if (m_validator) {
        (void)write_resume_record(m_path, {m_step.url, *m_step.sha256, *m_step.size, *m_validator});
      }
    }
    return {};
  }

  // The body has ended: checks length and digest. Returns whether the
  // download is done; false when a continued file proved wrong and is to be
  // fetched whole once more.
  Result<bool> finish() {
    if (m_step.size && m_received != *m_step.size) {
      return discard(length_error_text(m_step.url, m_received, *m_step.size));
    }
    if (!m_digest) return true;
    std::string got = m_digest->hex_digest();
    m_digest.reset();
    if (got == *m_step.sha256) return true;
    if (m_continued && !m_fetched_whole_again) {
      // Bytes of two answers that do not make the archive: start over.
      m_fetched_whole_again = true;
      forget_file();
      m_kept = m_received = 0;
      m_continued = false;
      return false;
    }
    return discard(damaged_text(m_step.url, *m_step.sha256, got));
  }

  tl::unexpected<std::string> refuse(std::string text) {
    m_refused = true;
    return Err(std::move(text));
  }

  // A refused download keeps nothing.
  tl::unexpected<std::string> discard(std::string text) {
    forget_file();
    return Err(std::move(text));
  }

  // A transfer that broke off keeps its file where it can be continued.
  tl::unexpected<std::string> broke(std::string text) {
    if (m_pinned && !m_validator) forget_file();
    return Err(std::move(text));
  }

  void forget_file() {
    m_opened.reset();
    remove_resume_record(m_path);
    (void)::unlink(m_path.c_str());
    restart_watcher();
  }

  void tell_grown(std::uint64_t bytes) {
    if (!m_watcher) return;
    m_watcher->grown(bytes);
    m_told = true;
  }
  // Bytes the watcher was told of are void from here on.
  void restart_watcher() {
    if (!m_watcher || !m_told) return;
    m_watcher->restarted();
    m_told = false;
  }

  const DownloadContext& m_context;
  const DownloadStep& m_step;
  const fs::path m_path;
  ArchiveWatcher* const m_watcher;
  const bool m_pinned;
  const std::string m_message;

  std::optional<ArchiveFile> m_opened;  // while a body is written
  // Fed from the same chunks as the file, so checking costs no second read;
  // hashed beside the transfer rather than in its way. Holds what the file
  // holds.
  std::optional<signing::Sha256Pipeline> m_digest;
  std::uint64_t m_received = 0;  // bytes the file holds (once closed)
  std::uint64_t m_kept = 0;      // bytes the next request continues from; 0: whole
  std::optional<std::string> m_validator;
  bool m_answered = false;             // some head of this download was taken
  bool m_continued = false;            // the file holds bytes of more than one answer
  bool m_fetched_whole_again = false;  // after a continuation proved wrong
  bool m_ranges_refused = false;       // the host answered a range otherwise
  bool m_told = false;                 // the watcher heard of bytes still valid

  // Per request.
  bool m_file_open = false;
  bool m_wants_whole = false;
  bool m_refused = false;  // a check of the catalogue's facts or a write failed
  std::optional<std::string> m_own_failure;
};

}  // namespace

Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const fs::path& archive_path, ArchiveWatcher* watcher) {
  return ArchiveDownload(context, step, archive_path, watcher).run();
}

}  // namespace tolmo::updater
