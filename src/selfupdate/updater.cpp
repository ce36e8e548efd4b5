// SPDX-License-Identifier: MIT
#include "selfupdate/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/system_error.h"
#include "platform/owned_folder.h"
#include "platform/temp_dir.h"
#include "selfupdate/manifest.h"
#include "selfupdate/semver.h"
#include "signing/minisign.h"

namespace tolmo::selfupdate {
namespace fs = std::filesystem;

namespace {

// Download folders are "tolmo-update-PID-XXXXXX" in the user's temporary
// directory, owned and locked by the run that downloads (a killed launcher
// leaves its archive there).
constexpr std::string_view kDownloadPrefix = "tolmo-update-";

bool is_https(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The cast is needed because tolower() is undefined for a negative char.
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
  // The query and fragment are cut first, as they may hold slashes of their own.
  // "/a/tolmo%20x.tar.gz?p=/1" becomes "/a/tolmo%20x.tar.gz", then the segment "tolmo%20x.tar.gz",
  // and is returned as "tolmo x.tar.gz". Without any slash, npos + 1 wraps to 0 and the whole path
  // is the segment.
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string segment = path.substr(path.find_last_of('/') + 1);
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // A '%' that two hex digits do not follow is kept as it stands, so stoi() is handed only text
    // it can convert.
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
    // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 keeps the
    // archive to its owner.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) return Err(last_system_error_text());
    return {};
  }
  Result<void> write(std::string_view chunk) {
    // write() may take less than it is given: if it takes 600 of 1000 bytes, the next round offers
    // the remaining 400. An interrupted call is repeated with the chunk unchanged.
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
    // Reset before the call, so the destructor does not close the same number again, even when
    // close() reports an error.
    m_fd = -1;
    if (::close(fd) != 0) return Err(last_system_error_text());
    return {};
  }

 private:
  int m_fd = -1;
};

}  // namespace

// These members are const from here on, which is why the getters read them without a lock; m_mutex
// guards only the download state and m_installed.
PendingUpdate::PendingUpdate(std::string current_version, std::string version,
                             std::optional<std::string> date, std::optional<std::string> notes,
                             std::string url, std::string signature)
    : m_current_version(std::move(current_version)),
      m_version(std::move(version)),
      m_date(std::move(date)),
      m_notes(std::move(notes)),
      m_url(std::move(url)),
      m_signature(std::move(signature)) {}

PendingUpdate::~PendingUpdate() = default;

// The caller holds m_mutex. Folder and archive path are dropped together, because an empty folder
// path is what tells download() and install() that nothing has been fetched.
void PendingUpdate::discard_download() {
  m_download.remove();
  m_archive.clear();
}

Updater::Updater(UpdaterSettings settings, platform::HttpClient& http)
    : m_settings(std::move(settings)), m_http(http) {
  platform::remove_abandoned_folders(platform::user_temp_dir(), kDownloadPrefix);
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
                              // Tested before the append, so body never grows past the limit; a
                              // manifest of exactly the limit is still accepted.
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
  // The same version counts as nothing new, and so does an older one: running 1.4.0, an offer of
  // 1.4.0 or 1.3.9 gives a null pointer, which is a success and not an error.
  if (compare(offered, running) <= 0) return std::shared_ptr<PendingUpdate>();
  // The manifest's own version text is kept, not the parsed form, because download() compares it
  // character by character with the signed one.
  return std::make_shared<PendingUpdate>(m_settings.current_version, manifest.version,
                                         manifest.pub_date, manifest.notes, manifest.url,
                                         manifest.signature);
}

// Opens the file before the request is sent, so a local failure costs no transfer. On any early
// return the sink's destructor closes the descriptor; the partial file is left for download() to
// remove.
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
        // Refuses early when the length is announced. The header may be absent, so the count of
        // received bytes below is the bound that holds in every case.
        if (head.content_length && *head.content_length > limit) return Err(too_large);
        return true;
      },
      [&](std::string_view chunk) -> Result<void> {
        received += chunk.size();
        if (received > limit) return Err(too_large);
        return sink.write(chunk);
      }));
  // Closing can report a write error that write() did not, so its result decides whether the fetch
  // succeeded.
  return sink.close();
}

Result<void> Updater::download(PendingUpdate& update) {
  std::lock_guard lock(update.m_mutex);
  // The lock is held for the whole transfer, so a second caller waits and then finds the folder
  // here. A folder seen under the lock means a verified archive.
  if (!update.m_download.path().empty()) return {};
  if (m_settings.pubkey.empty()) return Err("no update public key is configured");
  TRY_ASSIGN(signing::PublicKey key, signing::parse_public_key(m_settings.pubkey));
  TRY_ASSIGN(signing::Signature signature, signing::parse_signature(update.m_signature));
  // What the signature says without the archive is settled before the
  // archive is fetched: its key, and that its signed comment names this
  // update, so an old signed archive cannot pass for a new one.
  TRY(signing::verify_trusted_comment(key, signature));
  auto version = signing::trusted_comment_field(signature.trusted_comment, "version");
  if (!version || version->empty()) return Err("the update signature names no version");
  // A comparison of text, not of precedence: "1.4.0+a" and "1.4.0" differ here.
  if (*version != update.version()) {
    return Err("the update signature is for version " + *version + ", not " + update.version());
  }
  // The file field is optional: a signature without one passes, but one that is present must match
  // the decoded name from the URL.
  if (auto file = signing::trusted_comment_field(signature.trusted_comment, "file");
      file && *file != url_file_name(update.url())) {
    return Err("the update signature is for the file " + *file + ", not " +
               url_file_name(update.url()));
  }

  TRY_ASSIGN(update.m_download,
             platform::OwnedFolder::create(platform::user_temp_dir(), kDownloadPrefix));
  update.m_archive = update.m_download.path() / "update.tar.gz";

  // The lambda gathers both steps, so that TRY leaves only the lambda and either failure reaches
  // the cleanup below.
  auto verified = [&]() -> Result<void> {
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
  // Asked first, because a finished install also discards the download and would otherwise be
  // reported as not downloaded.
  if (update.m_installed) return Err("the update is already installed");
  if (update.m_download.path().empty()) return Err("the update has not been downloaded");
  if (m_settings.bundle.empty()) return Err("the launcher does not run from an application bundle");
  // Different updates have different mutexes, so this one keeps them from replacing the bundle at
  // once. It is taken after the update's own; code that needs both must keep that order to avoid a
  // deadlock.
  std::lock_guard install_lock(m_install_mutex);
  TRY(install_bundle(update.m_archive, m_settings.bundle, m_settings.install));
  // Reached only after success: a failed install_bundle() returns above with the archive still in
  // place for another try.
  update.m_installed = true;
  update.discard_download();
  return {};
}

}  // namespace tolmo::selfupdate
