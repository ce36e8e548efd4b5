// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace tolmo::platform {

// The user's temporary directory: the directory named by TMPDIR when it is
// set and not empty; else the per-user temporary directory the system
// reports (where there is one); else "/tmp". Reads the environment afresh on
// each call; any thread.
std::filesystem::path user_temp_dir();

}  // namespace tolmo::platform
