// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolmo::platform {

// Starting other programs. Callable from any thread.

// Finds `program` on PATH (or takes it as a path when it holds a "/").
std::optional<std::filesystem::path> find_program(const std::string& program);

// Starts `program` with `args` in a session of its own, with standard input
// on the null device, and returns without waiting for it. The program is
// never our child for long, so nothing has to reap it. Fails with the system
// error text when the program cannot be found or started.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

// Opens an address in the user's default handler (xdg-open here).
Result<void> open_in_default_handler(const std::string& url);

}  // namespace tolmo::platform
