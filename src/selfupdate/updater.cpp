// SPDX-License-Identifier: MIT
#include "selfupdate/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/system_error.h"
#include "platform/temp_dir.h"
#include "selfupdate/manifest.h"
#include "selfupdate/semver.h"
#include "signing/minisign.h"

namespace tolmo::selfupdate {
namespace fs = std::filesystem;

namespace {

// Download folders are "tolmo-update-PID-XXXXXX" in the user's temporary
// directory, PID the owner's process id; the owner also holds a lock on the
// folder for as long as it keeps it.
constexpr std::string_view kDownloadPrefix = "tolmo-update-";
constexpr std::size_t kDownloadSuffixSize = 6;  // mkdtemp's "XXXXXX"

std::optional<pid_t> download_owner(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return std::nullopt;
  name.remove_prefix(kDownloadPrefix.size());
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != kDownloadSuffixSize) {
    return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc{} || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes download folders that earlier runs left behind (a killed launcher
// keeps its archive there). A folder goes only when its owner's process is
// gone and nobody holds its lock, so a live download is never touched, even
// one whose owner counts process ids in another namespace; a folder whose
// owner's id now names an unrelated process waits for a later start.
void remove_stale_downloads(const fs::path& temp) {
  std::error_code error;
  for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
    auto owner = download_owner(it->path().filename().string());
    if (!owner || process_exists(*owner)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    ::close(fd);
  }
}

bool is_https(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

std::string http_status_text(int status, const std::string& url) {
  return "HTTP " + std::to_string(status) + " fetching " + url;
}

// The last path segment of a URL, percent-decoded: the file name that
// minisign puts in its trusted comment.
std::string url_file_name(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string segment = path.substr(path.find_last_of('/') + 1);
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && std::isxdigit(segment[i + 1]) &&
        std::isxdigit(segment[i + 2])) {
      decoded += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded;
}

class FileSink {
 public:
  ~FileSink() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Result<void> open(const fs::path& path) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) return Err(last_system_error_text());
    return {};
  }
  Result<void> write(std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t wrote = ::write(m_fd, chunk.data(), chunk.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return Err(last_system_error_text());
      chunk.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
  }
  Result<void> close() {
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) return Err(last_system_error_text());
    return {};
  }

 private:
  int m_fd = -1;
};

}  // namespace

PendingUpdate::PendingUpdate(std::string current_version, std::string version,
                             std::optional<std::string> date, std::optional<std::string> notes,
                             std::string url, std::string signature)
    : m_current_version(std::move(current_version)),
      m_version(std::move(version)),
      m_date(std::move(date)),
      m_notes(std::move(notes)),
      m_url(std::move(url)),
      m_signature(std::move(signature)) {}

PendingUpdate::~PendingUpdate() { discard_download(); }

void PendingUpdate::discard_download() {
  if (!m_download_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(m_download_dir, ignored);
    m_download_dir.clear();
    m_archive.clear();
  }
  if (m_download_lock >= 0) ::close(m_download_lock);
  m_download_lock = -1;
}

Updater::Updater(UpdaterSettings settings, platform::HttpClient& http)
    : m_settings(std::move(settings)), m_http(http) {
  remove_stale_downloads(platform::user_temp_dir());
}

Result<std::shared_ptr<PendingUpdate>> Updater::check() {
  if (m_settings.endpoints.size() != 1) return Err("exactly one update endpoint is configured");
  const std::string& url = m_settings.endpoints.front();
  // Refused before anything is sent: the manifest is not signed itself.
  if (!is_https(url)) return Err("the update endpoint must use https: " + url);

  std::string body;
  platform::HttpRequest request{"GET", url, {{"Accept", "application/json"}}, std::nullopt};
  TRY_ASSIGN(auto head, m_http.stream(
                            request, {},
                            [&](const platform::HttpResponseHead& head) -> Result<bool> {
                              if (head.status < 200 || head.status > 299) {
                                return Err(http_status_text(head.status, url));
                              }
                              return true;
                            },
                            [&](std::string_view chunk) -> Result<void> {
                              if (body.size() + chunk.size() > m_settings.max_manifest_bytes) {
                                return Err("the update manifest is too large");
                              }
                              body.append(chunk);
                              return {};
                            }));
  // 204: the host has nothing to offer this launcher.
  if (head.status == 204) return std::shared_ptr<PendingUpdate>();

  TRY_ASSIGN(UpdateManifest manifest, parse_update_manifest(body, m_settings.platform_key));
  // The signature proves the archive, but a plain download still shows what
  // is fetched and lets anyone on the way feed it bytes without end.
  if (!is_https(manifest.url)) {
    return Err("the update archive address must use https: " + manifest.url);
  }
  TRY_ASSIGN(SemanticVersion running, parse_semantic_version(m_settings.current_version));
  TRY_ASSIGN(SemanticVersion offered, parse_semantic_version(manifest.version));
  if (compare(offered, running) <= 0) return std::shared_ptr<PendingUpdate>();
  return std::make_shared<PendingUpdate>(m_settings.current_version, manifest.version,
                                         manifest.pub_date, manifest.notes, manifest.url,
                                         manifest.signature);
}

Result<void> Updater::fetch_archive(const PendingUpdate& update, const fs::path& file) {
  FileSink sink;
  TRY(sink.open(file));
  std::uint64_t received = 0;
  const std::uint64_t limit = m_settings.max_archive_bytes;
  const std::string too_large =
      "the update archive is larger than " + std::to_string(limit) + " bytes";
  platform::HttpRequest request{"GET", update.url(), {}, std::nullopt};
  TRY(m_http.stream(
      request, {},
      [&](const platform::HttpResponseHead& head) -> Result<bool> {
        if (head.status < 200 || head.status > 299) {
          return Err(http_status_text(head.status, update.url()));
        }
        if (head.content_length && *head.content_length > limit) return Err(too_large);
        return true;
      },
      [&](std::string_view chunk) -> Result<void> {
        received += chunk.size();
        if (received > limit) return Err(too_large);
        return sink.write(chunk);
      }));
  return sink.close();
}

Result<void> Updater::download(PendingUpdate& update) {
  std::lock_guard lock(update.m_mutex);
  if (!update.m_download_dir.empty()) return {};
  if (m_settings.pubkey.empty()) return Err("no update public key is configured");
  TRY_ASSIGN(signing::PublicKey key, signing::parse_public_key(m_settings.pubkey));
  TRY_ASSIGN(signing::Signature signature, signing::parse_signature(update.m_signature));
  // What the signature says without the archive is settled before the
  // archive is fetched: its key, and that its signed comment names this
  // update, so an old signed archive cannot pass for a new one.
  TRY(signing::verify_trusted_comment(key, signature));
  auto version = signing::trusted_comment_field(signature.trusted_comment, "version");
  if (!version || version->empty()) return Err("the update signature names no version");
  if (*version != update.version()) {
    return Err("the update signature is for version " + *version + ", not " + update.version());
  }
  if (auto file = signing::trusted_comment_field(signature.trusted_comment, "file");
      file && *file != url_file_name(update.url())) {
    return Err("the update signature is for the file " + *file + ", not " +
               url_file_name(update.url()));
  }

  std::string pattern = (platform::user_temp_dir() /
                         (std::string(kDownloadPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) return Err(last_system_error_text());
  update.m_download_dir = pattern;
  update.m_archive = update.m_download_dir / "update.tar.gz";

  auto verified = [&]() -> Result<void> {
    update.m_download_lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (update.m_download_lock < 0 || ::flock(update.m_download_lock, LOCK_EX) != 0) {
      return Err(last_system_error_text());
    }
    TRY(fetch_archive(update, update.m_archive));
    return signing::verify_file(key, signature, update.m_archive);
  }();
  if (!verified) {
    update.discard_download();
    return verified;
  }
  return {};
}

Result<void> Updater::install(PendingUpdate& update) {
  std::lock_guard lock(update.m_mutex);
  if (update.m_installed) return Err("the update is already installed");
  if (update.m_download_dir.empty()) return Err("the update has not been downloaded");
  if (m_settings.bundle.empty()) return Err("the launcher does not run from an application bundle");
  std::lock_guard install_lock(m_install_mutex);
  TRY(install_bundle(update.m_archive, m_settings.bundle, m_settings.install));
  update.m_installed = true;
  update.discard_download();
  return {};
}

}  // namespace tolmo::selfupdate
