// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstring>

#include "lib/startup.h"
#include "platform/exchange_names.h"

namespace tolmo {

// Lets the program run as a small helper that exchanges two names on disk and reports the outcome
// through its exit status.
bool is_exchange_names_mode(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], kExchangeNamesFlag) == 0;
}

int run_exchange_names_mode(int argc, char** argv) {
  // Four counts the program, the flag and both paths.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s %s PATH PATH\n", argv[0], kExchangeNamesFlag);
    return 2;
  }
  Result<bool> exchanged = platform::exchange_names(argv[2], argv[3]);
  if (!exchanged) {
    std::fprintf(stderr, "cannot exchange %s and %s: %s\n", argv[2], argv[3],
                 exchanged.error().c_str());
    return 1;
  }
  // A false result is no error: it gets its own status, distinct from 1.
  return *exchanged ? 0 : kCannotExchangeStatus;
}

}  // namespace tolmo
