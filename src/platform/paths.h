// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>

namespace tolmo::platform {

// The path of the running executable as the system reports it, without
// resolving symbolic links in it; none when it cannot be found.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tolmo::platform
