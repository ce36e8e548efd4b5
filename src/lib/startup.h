// SPDX-License-Identifier: MIT
#pragma once

namespace tolmo {

// First thing at process entry: descriptors 0, 1 and 2 are opened on the
// null device when closed, what an earlier run left by restarting in place
// is cleaned up (platform::finish_restart), the executable's path is read
// (platform::executable_path_at_start), the broken-pipe signal is
// ignored and the calling thread is named "main". Aborts when any of that
// fails.
void prepare_process();

// The launcher's one mode without a window, for the per-user install script
// (tools/install-user.sh), which runs the new bundle's launcher so to swap
// it with the installed one: `Launcher --exchange-names A B` trades the two
// paths' names in one step. Exits 0 once exchanged, kCannotExchangeStatus
// when the file system cannot exchange names (nothing changed), 1 with the
// system's text on standard error for any other failure, 2 on a wrong
// argument count. Checked first in main(), before anything else starts.
inline constexpr const char* kExchangeNamesFlag = "--exchange-names";
inline constexpr int kCannotExchangeStatus = 3;
bool is_exchange_names_mode(int argc, char** argv);
int run_exchange_names_mode(int argc, char** argv);

// The launcher: assembles the configuration, builds the window and runs the
// main loop. Returns the process exit status.
int run_launcher(int argc, char** argv);

}  // namespace tolmo
