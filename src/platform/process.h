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

// Restarting in place: the process becomes a new run of `executable` with
// `argv` (exec), keeping its process id. Every descriptor above 2 is marked
// close-on-exec first, so the new run inherits none of this one's (sockets
// of an abandoned download, say). Other threads may still be running. Returns
// only when the exec fails, with the system error text.
Result<void> restart_in_place(const std::string& executable, char* const argv[]);

// First thing in a process: when it was started by restart_in_place(),
// closes any descriptor above 2 that slipped through (opened without
// close-on-exec by a thread of the earlier run while it restarted), and
// reaps the earlier run's child processes on a thread of their own as they
// end (web-view helpers end once the exec closes their connections), so
// that none is left a zombie. Does nothing in a process started otherwise.
// Only while no other thread runs.
void finish_restart();

}  // namespace tolmo::platform
