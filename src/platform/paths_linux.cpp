// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <string>

#include "platform/paths.h"

namespace tolmo::platform {

// Reads the kernel's link to the executable, retrying with a doubled buffer until the whole path
// fits.
std::optional<std::filesystem::path> current_executable_path() {
  // The kernel's link to the running executable.
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // readlink() truncates silently, so a full buffer (4096 of 4096 bytes) may hold a cut-off
    // path.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tolmo::platform
