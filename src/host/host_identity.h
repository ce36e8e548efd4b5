// SPDX-License-Identifier: MIT
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tolmo::host {

// What the host needs to know about the application it hosts.
struct HostIdentity {
  std::string name;  // product name
  std::string version;
  std::string identifier;  // reverse-DNS id; names the per-user data directory
  // Host operations the page may call, as "service|operation".
  std::set<std::string, std::less<>> permitted_operations;
  // Address prefixes that may be opened in the system handler.
  std::vector<std::string> open_url_schemes;
};

}  // namespace tolmo::host
