// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace tolmo::platform {

// The user's temporary directory: the directory named by TMPDIR when it is
// set and not empty; else the per-user temporary directory the system
// reports (macOS's user temporary directory, elsewhere XDG_RUNTIME_DIR when
// set and not empty); else "/tmp". Reads the environment afresh on
// each call; any thread.
std::filesystem::path user_temp_dir();

}  // namespace tolmo::platform
