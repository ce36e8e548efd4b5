// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tolmo {

// Reads a whole file. Fails with the system error text (a directory fails
// with "Is a directory (os error 21)"). Callable from any thread.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tolmo
