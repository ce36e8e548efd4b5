// SPDX-License-Identifier: MIT
#include "lib/startup.h"

// Prepares the process first, then returns the launcher's exit status.
int main(int argc, char** argv) {
  tolmo::prepare_process();
  return tolmo::run_launcher(argc, argv);
}
