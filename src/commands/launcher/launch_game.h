// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::launcher {

// The hand-over to the game: a one-shot launcher token from the account
// service, left in "tolmo_launch.token" in the user's temporary directory,
// then the game bundle started without waiting for it, then the launcher's
// exit with status 0. The body of the page command `launch_game`; runs on a
// worker pool thread.
//
// Failures, and what has happened by then:
//   kInstallBusyText                           a download, repair or
//                                              verification holds the install
//                                              directory: nothing started
//   the launcher-token request's text          nothing written or started
//   the system error text ("... (os error N)") token file not written,
//                                              nothing started
//   "Failed to launch game: " + system error   token file written, the
//                                              launcher stays open

inline constexpr const char* kTokenFileName = "tolmo_launch.token";

// The game never starts on files that are being written or checked.
inline constexpr const char* kInstallBusyText =
    "The game cannot start while its files are being installed, repaired or checked. "
    "Try again when that has finished.";

// How the game bundle is started: by the system opener `open` found on the
// search path (macOS, where it starts the bundle's application), or by the
// launcher itself, running the bundle's main executable directly (every
// other system: a program called `open` there may do something else
// entirely, and the game would never run).
enum class GameStarter { SystemOpener, BundleExecutable };

struct LaunchSettings {
  std::filesystem::path temp_dir;  // where the token file goes
  std::string search_path;         // where `open` is looked for (PATH)
  GameStarter starter = GameStarter::BundleExecutable;
};

// The settings of this process: user_temp_dir(), PATH, and the platform's
// way of starting the game.
LaunchSettings launch_settings_from_environment();

Result<Json> launch_game_command(platform::HttpClient& http, const std::string& account_url,
                                 const std::string& install_dir, const std::string& session_token,
                                 const LaunchSettings& settings,
                                 const std::function<void(int)>& request_exit);

// Writes `token` as the whole content of the file at `path`, which the
// current user alone may read and write. The directory may be shared with
// other users, so a symbolic link, anything but a regular file, a file of
// another owner or one with other names (hard links) is refused instead of
// written through; an existing file is set back to mode 0600 and truncated.
// Fails with the system error text.
Result<void> write_token_file(const std::filesystem::path& path, std::string_view token);

// The executable inside an application bundle: Contents/MacOS/ followed by
// the CFBundleExecutable named in Contents/Info.plist, else the bundle's
// name without ".app".
std::filesystem::path bundle_main_executable(const std::filesystem::path& bundle);

}  // namespace tolmo::launcher
