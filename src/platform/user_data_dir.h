// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>

namespace tolmo::platform {

// The user's data folder, as the XDG base directory rules name it:
// XDG_DATA_HOME when it is an absolute path, else HOME/.local/share (HOME
// from the environment when it is absolute, else from the password
// database). None when no absolute home can be found. Read afresh at each
// call, so a test may set the environment first. Any thread.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace tolmo::platform
