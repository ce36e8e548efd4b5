// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolmo {

// The application configuration compiled into the program from
// config/app.json (with the build settings filled in). Read-only after
// start-up.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool decorations = true;
};

struct AppConfig {
  std::string product_name;
  std::string main_executable;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string page_entry;
  std::uint32_t icon_rgba = 0;  // the default window icon's single colour
  int icon_size = 0;
  WindowConfig window;
  // Host operations the page may call, as "service|operation".
  std::set<std::string, std::less<>> permitted_operations;
  std::vector<std::string> open_url_schemes;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  // The minisign public key the version catalogue must be signed with
  // (base64 of the .pub file); empty: the catalogue is not signed.
  std::string content_pubkey;
  std::string account_url;
  std::string content_url;
  std::string update_url;
};

Result<AppConfig> parse_app_config(std::string_view text);

// The configuration text compiled into this build.
std::string_view compiled_app_config_text();

}  // namespace tolmo
