// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/temp_dir.h"

namespace tolmo::platform {

std::filesystem::path user_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
#ifdef _CS_DARWIN_USER_TEMP_DIR
  char buffer[1024];
  size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (length > 0 && length <= sizeof buffer) return std::string(buffer, length - 1);
#else
  // The per-user runtime directory: private to the user, unlike a shared
  // /tmp where another user could plant the file first.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && *runtime_dir != '\0') return runtime_dir;
#endif
  return "/tmp";
}

}  // namespace tolmo::platform
