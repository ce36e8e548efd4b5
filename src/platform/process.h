// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolmo::platform {

// Starting other programs. Callable from any thread.

// Finds `program` on PATH (or takes it as a path when it holds a "/").
std::optional<std::filesystem::path> find_program(const std::string& program);

// The same with the search path given (directories separated by ":"; an
// empty entry is the working directory).
std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  std::string_view search_path);

// What the started program reads as its standard input.
enum class ChildInput { NullDevice, Inherited };

// Starts `program` with `args` in a session of its own, with standard input
// on the null device (or ours), and returns without waiting for it. It
// inherits our environment, working directory and standard output and
// error, but not our signal handling: every signal has its default action
// and none is blocked. The program is never our child for long, so nothing has to reap it.
// Fails with the system error text when the program cannot be found or
// started.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildInput input = ChildInput::NullDevice);

// Opens an address in the user's default handler (xdg-open here).
Result<void> open_in_default_handler(const std::string& url);

}  // namespace tolmo::platform
