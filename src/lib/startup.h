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

// The launcher: assembles the configuration, builds the window and runs the
// main loop. Returns the process exit status.
int run_launcher(int argc, char** argv);

}  // namespace tolmo
