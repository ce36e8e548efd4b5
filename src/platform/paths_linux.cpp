// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <string>

#include "platform/paths.h"

namespace tolmo::platform {

namespace {

// The kernel's link to the running executable. Once the file has been
// renamed it names the new place, once deleted it ends in " (deleted)".
std::optional<std::filesystem::path> read_executable_link() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::optional<std::filesystem::path> executable_path_at_start() {
  static const std::optional<std::filesystem::path> at_start = read_executable_link();
  return at_start;
}

}  // namespace tolmo::platform
