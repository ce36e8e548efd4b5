// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>

namespace tolmo::platform {

// The path of the running executable as the system reported it when the
// process started, without resolving symbolic links in it; none when it
// could not be found. Read once, at the first call (prepare_process makes
// that call at entry), so that a bundle renamed, replaced or deleted while
// the process runs (a reinstall, a self-update before its restart) does not
// move it. Any thread.
std::optional<std::filesystem::path> executable_path_at_start();

}  // namespace tolmo::platform
