// SPDX-License-Identifier: MIT
#include "commands/updater/download_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/system_error.h"
#include "commands/updater/download_plan.h"
#include "commands/updater/extract_archive.h"
#include "commands/updater/install_claim.h"
#include "commands/updater/install_files.h"
#include "commands/updater/install_location.h"
#include "commands/updater/install_lock.h"
#include "commands/updater/progress.h"
#include "commands/updater/version_history.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

Result<void> make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return Err(system_error_text(error));
  return {};
}

// A file descriptor that closes itself unless closed (and checked) first.
class OutputFile {
 public:
  static Result<OutputFile> create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_system_error_text());
    return OutputFile(fd);
  }
  OutputFile(OutputFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  ~OutputFile() {
    if (m_fd >= 0) ::close(m_fd);
  }

  Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return Err(last_system_error_text());
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }
  Result<void> sync() {
    if (::fsync(m_fd) != 0) return Err(last_system_error_text());
    return {};
  }
  Result<void> close() {
    int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR) return Err(last_system_error_text());
    return {};
  }

 private:
  explicit OutputFile(int fd) : m_fd(fd) {}
  int m_fd;
};

// Streams one archive into `archive_path`, one progress event per chunk
// written. Nothing is written when the status is outside 2xx: the file is
// created only once the final head has been accepted, and the body handler
// that writes it exists only from then on.
Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const fs::path& archive_path) {
  const std::string message = "Downloading v" + step.version + "\u2026";
  std::shared_ptr<OutputFile> archive;
  std::uint64_t received = 0;

  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    if (head.status < 200 || head.status > 299) {
      return Err(http_status_error_text(head.status, step.url));
    }
    const std::uint64_t expected = head.content_length.value_or(0);
    TRY(make_directories(archive_path.parent_path()));
    TRY_ASSIGN(OutputFile created, OutputFile::create(archive_path));
    archive = std::make_shared<OutputFile>(std::move(created));
    return platform::HttpClient::ChunkHandler(
        [&context, &message, &received, expected,
         file = archive](std::string_view chunk) -> Result<void> {
          TRY(file->write_all(chunk));
          received += chunk.size();
          emit_progress(context.events, ProgressPhase::Downloading, received, expected, message);
          return {};
        });
  };

  platform::HttpRequest request;
  request.url = step.url;
  TRY(context.client.stream(request, context.limits, open_body));
  // A transfer that succeeds has had its head accepted.
  if (!archive) return Err(platform::sending_error_text(step.url));
  return archive->close();
}

// Runs the extraction on the blocking pool and waits for it.
Result<void> apply_archive(const DownloadContext& context, const fs::path& archive_path,
                           const fs::path& install_dir) {
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> finished = outcome->get_future();
  context.blocking.post([&context, &archive_path, &install_dir, outcome] {
    try {
      outcome->set_value(
          extract_archive(archive_path, install_dir, [&context](const ProgressPayload& p) {
            emit_progress(context.events, p.phase, p.progress, p.total, p.message);
          }));
    } catch (const std::exception& e) {
      outcome->set_value(Err(std::string("extraction worker panicked: ") + e.what()));
    } catch (...) {
      outcome->set_value(Err("extraction worker panicked"));
    }
  });
  try {
    return finished.get();
  } catch (const std::future_error&) {
    // The pool dropped the task without running it.
    return Err("extraction worker was cancelled");
  }
}

// Replaces version.txt through a temporary file and a rename, so a crash at
// any moment leaves either the old record or the new one, never a torn one.
Result<void> write_version_file(const fs::path& install_dir, const std::string& version) {
  fs::path temporary = install_dir / ".version.txt.tmp";
  TRY_ASSIGN(OutputFile file, OutputFile::create(temporary));
  Result<void> written = file.write_all(version);
  if (written) written = file.sync();
  if (written) written = file.close();
  if (written && ::rename(temporary.c_str(), version_file(install_dir).c_str()) != 0) {
    written = Err(last_system_error_text());
  }
  if (!written) (void)::unlink(temporary.c_str());
  return written;
}

// Makes everything the step wrote, changed and removed durable. One syncfs
// of the install directory's file system costs far less than a sync per
// extracted file; it has to come before the version record names the step,
// or a power loss could leave "up to date" over empty files.
Result<void> sync_install_dir(const fs::path& install_dir) {
  int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  int synced = ::syncfs(fd);
  int error = errno;
  ::close(fd);
  if (synced != 0) return Err(system_error_text(error));
  return {};
}

Result<void> run_step(const DownloadContext& context, const DownloadStep& step,
                      const fs::path& install_dir) {
  fs::path archive_path = staging_dir(install_dir) / (step.version + ".zip");
  TRY(download_archive(context, step, archive_path));
  TRY(apply_archive(context, archive_path, install_dir));
  TRY(mark_bundle_executables(install_dir));
  std::error_code error;
  if (fs::exists(manifest_file(install_dir), error)) TRY(remove_unlisted_files(install_dir));
  TRY(make_directories(install_dir));
  TRY(sync_install_dir(install_dir));
  TRY(write_version_file(install_dir, step.version));
  (void)::unlink(archive_path.c_str());
  return {};
}

}  // namespace

std::string http_status_error_text(int status, const std::string& url) {
  return "HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
         " fetching " + url;
}

Result<void> download_update(const DownloadContext& context, const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  TRY(make_directories(install_dir));
  TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
  // Before the first file of a run lands: never into someone else's folder.
  TRY(claim_install_dir(install_dir));
  TRY(make_directories(staging_dir(install_dir)));
  emit_progress(context.events, ProgressPhase::Downloading, 0, 0, "Fetching update metadata\u2026");

  TRY_ASSIGN(VersionHistory history,
             fetch_version_history(context.client, context.content_url, context.limits));
  std::string installed = read_installed_version(install_dir);
  std::vector<DownloadStep> steps = plan_download_steps(installed, history, context.content_url);
  for (const DownloadStep& step : steps) TRY(check_version_file_name(step.version));

  for (const DownloadStep& step : steps) TRY(run_step(context, step, install_dir));

  std::error_code ignored;
  fs::remove_all(staging_dir(install_dir), ignored);
  emit_progress(context.events, ProgressPhase::Done, 0, 0, "v" + history.latest_version + " ready");
  return {};
}

}  // namespace tolmo::updater
