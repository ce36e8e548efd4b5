// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tolmo {

// Reads a whole file. Fails with the system error text (a directory fails
// with "Is a directory (os error 21)"). Callable from any thread.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates a folder and any missing parents; an existing folder, or an empty
// path, is no failure. Fails with the system error text. Safe to call from
// several threads for the same folders.
Result<void> make_directories(const std::filesystem::path& path);

}  // namespace tolmo
