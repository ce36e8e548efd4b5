// SPDX-License-Identifier: MIT
#include "platform/user_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tolmo::platform {

namespace {

// A relative value is ignored, as the XDG rules ask: it would name a
// different folder from every working directory.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_variable("HOME")) return home;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  if (auto data_home = absolute_variable("XDG_DATA_HOME")) return data_home;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace tolmo::platform
