// SPDX-License-Identifier: MIT
#include "commands/launcher/launch_game.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/file_io.h"
#include "base/system_error.h"
#include "commands/auth/account_client.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace tolmo::launcher {
namespace fs = std::filesystem;

namespace {

// Trades the session token for a launcher token, puts that in a private file, starts the game and
// asks the launcher to exit. launch_game_command() drives this order and stops at the first
// failure, so each step can rely on those before it. start_game() reads the bundle's property list
// just when the launcher runs the executable itself; the system opener gets the bundle path whole.
// FileDescriptor closes the token file on the early returns.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor number twice, by then perhaps reused for another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  // Closes now, reporting a failure (a delayed write error shows up here).
  int close() { return ::close(std::exchange(m_fd, -1)); }

 private:
  // -1 means nothing to close: the open failed, or close() has already given the descriptor up.
  int m_fd;
};

// Works in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". Text
// that matches none of the five entities, numeric references included, is copied unchanged.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        // Stops on the entity's last character, since the loop's own ++i takes the final step:
        // "&lt;" at 0 moves i to 3, then 4.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i]);
  }
  return out;
}

// The CFBundleExecutable of an XML property list, when it names a single
// path component.
std::optional<std::string> bundle_executable_name(const fs::path& info_plist) {
  auto content = read_file(info_plist);
  if (!content) return std::nullopt;
  const std::string& text = *content;
  constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto key = text.find(kKey);
  if (key == std::string::npos) return std::nullopt;
  // Only blanks may stand between the key and its <string>; anything else counts as no name, and
  // bundle_main_executable() falls back to the bundle's own name.
  auto value = text.find_first_not_of(" \t\r\n", key + kKey.size());
  if (value == std::string::npos || text.compare(value, kOpen.size(), kOpen) != 0) {
    return std::nullopt;
  }
  value += kOpen.size();
  auto end = text.find(kClose, value);
  if (end == std::string::npos) return std::nullopt;
  std::string name = xml_unescape(std::string_view(text).substr(value, end - value));
  // The executable lives in Contents/MacOS itself, never elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

Result<void> start_game(const fs::path& bundle, const LaunchSettings& settings) {
  if (settings.starter == GameStarter::BundleExecutable) {
    return platform::start_detached(bundle_main_executable(bundle).string(), {},
                                    platform::ChildInput::Inherited);
  }
  auto opener = platform::find_program("open", settings.search_path);
  // Success further down means that `open` itself was started; a missing `open` is reported as "no
  // such file".
  if (!opener) return Err(system_error_text(ENOENT));
  return platform::start_detached(opener->string(), {bundle.string()},
                                  platform::ChildInput::Inherited);
}

}  // namespace

LaunchSettings launch_settings_from_environment() {
  const char* path = std::getenv("PATH");
  LaunchSettings settings;
  settings.temp_dir = platform::user_temp_dir();
  // The fallback applies to an unset PATH only; one that is set but empty is kept.
  settings.search_path = path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
#ifdef __APPLE__
  settings.starter = GameStarter::SystemOpener;
#else
  settings.starter = GameStarter::BundleExecutable;
#endif
  return settings;
}

Result<void> write_token_file(const fs::path& path, std::string_view token) {
  // No O_TRUNC: nothing is cut short before the checks below have passed.
  // O_NONBLOCK keeps a planted FIFO from holding the open forever.
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  // O_NOFOLLOW makes a symbolic link as the last path component fail here.
  if (fd.get() < 0) return Err(last_system_error_text());
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks describe the very file that is written,
  // even if the name is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0) return Err(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return Err(system_error_text(EINVAL));
  if (info.st_uid != geteuid() || info.st_nlink != 1) return Err(system_error_text(EPERM));
  // The mode given to open() counts only for a new file. An existing one with 0644 is narrowed
  // here, before the token goes in.
  if ((info.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
    return Err(last_system_error_text());
  }
  // Without this a shorter token would keep the old tail: 32 bytes over 40 would leave 8 stale
  // ones.
  if (ftruncate(fd.get(), 0) != 0) return Err(last_system_error_text());
  // write() may take only part: after 60 of 100 bytes the view shrinks to the last 40. An
  // interrupted call wrote nothing and is repeated with the same view.
  while (!token.empty()) {
    ssize_t wrote = ::write(fd.get(), token.data(), token.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return Err(last_system_error_text());
    token.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (fd.close() != 0) return Err(last_system_error_text());
  return {};
}

fs::path bundle_main_executable(const fs::path& bundle) {
  fs::path contents = bundle / "Contents";
  if (auto name = bundle_executable_name(contents / "Info.plist")) {
    return contents / "MacOS" / *name;
  }
  // A path with a trailing slash has an empty filename, so "/Games/Foo.app/" takes "Foo.app" from
  // its parent path. stem() then drops the last extension, giving "Foo".
  fs::path named = bundle.has_filename() ? bundle.filename() : bundle.parent_path().filename();
  return contents / "MacOS" / named.stem();
}

Result<Json> launch_game_command(platform::HttpClient& http, const std::string& account_url,
                                 const std::string& install_dir, const std::string& session_token,
                                 const LaunchSettings& settings,
                                 const std::function<void(int)>& request_exit) {
  // Checked before the request too, so that no token is fetched for a launch that cannot go ahead.
  if (updater::InstallLock::held(install_dir)) return Err(kInstallBusyText);
  TRY_ASSIGN(std::string token, auth::request_launcher_token(http, account_url, session_token));
  TRY(write_token_file(settings.temp_dir / kTokenFileName, token));
  // Looked at again just before the start: a run may have begun during the
  // token request.
  if (updater::InstallLock::held(install_dir)) return Err(kInstallBusyText);
  fs::path bundle = updater::bundle_path(install_dir);
  if (auto started = start_game(bundle, settings); !started) {
    return Err("Failed to launch game: " + started.error());
  }
  // Reached only once the start has succeeded; on failure the launcher stays open to show the
  // error.
  request_exit(0);
  return Json(nullptr);
}

}  // namespace tolmo::launcher
