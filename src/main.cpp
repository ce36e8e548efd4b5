// SPDX-License-Identifier: MIT
#include "lib/startup.h"

// Runs either the name exchange, which skips prepare_process() entirely, or the launcher after it.
int main(int argc, char** argv) {
  if (tolmo::is_exchange_names_mode(argc, argv)) return tolmo::run_exchange_names_mode(argc, argv);
  tolmo::prepare_process();
  return tolmo::run_launcher(argc, argv);
}
