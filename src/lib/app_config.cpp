// SPDX-License-Identifier: MIT
#include "lib/app_config.h"

#include "base/json.h"

namespace tolmo {
namespace {

// Turns the JSON configuration text into an AppConfig, or into an error Result. Fields are read
// with at(), so a missing key throws, as do a value of the wrong kind and a malformed colour. The
// one catch at the end of the parser turns these exceptions into error text.
std::uint32_t parse_rgba(const std::string& text) {
  // "#RRGGBBAA"
  if (text.size() != 9 || text[0] != '#')
    throw std::invalid_argument("icon colour must be #RRGGBBAA");
  // Red lands in the top byte and alpha in the lowest: "#FF8000CC" gives 0xFF8000CC.
  return static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  try {
    Json json = Json::parse(text);
    AppConfig config;
    config.product_name = json.at("productName");
    config.main_executable = json.at("mainExecutable");
    config.version = json.at("version");
    config.identifier = json.at("identifier");
    config.package_name = json.at("packageName");
    config.page_entry = json.at("pageEntry");
    config.icon_size = json.at("defaultIcon").at("width");
    config.icon_rgba = parse_rgba(json.at("defaultIcon").at("rgba"));
    const Json& windows = json.at("windows");
    // AppConfig has room for one window, so an empty or longer list is an error.
    if (windows.size() != 1) return Err("exactly one window is configured");
    const Json& window = windows.at(0);
    // Filled by position: the order must match WindowConfig's fields. Label, url and title are all
    // strings, so the compiler would not notice a swap.
    config.window = {window.at("label"),      window.at("url"),    window.at("title"),
                     window.at("width"),      window.at("height"), window.at("resizable"),
                     window.at("decorations")};
    // Flattens the lists: "updater": ["check"] becomes "updater|check", the form
    // SelfUpdateOperations::handles() looks up.
    for (const auto& [service, operations] : json.at("permissions").items()) {
      if (service == "windows") continue;
      for (const auto& operation : operations) {
        config.permitted_operations.insert(service + "|" + operation.get<std::string>());
      }
    }
    config.open_url_schemes = json.at("openUrlSchemes").get<std::vector<std::string>>();
    config.update_endpoints = json.at("updater").at("endpoints").get<std::vector<std::string>>();
    config.update_pubkey = json.at("updater").at("pubkey");
    config.content_pubkey = json.at("contentSigning").at("pubkey");
    config.account_url = json.at("baseUrls").at("account");
    config.content_url = json.at("baseUrls").at("content");
    config.update_url = json.at("baseUrls").at("update");
    return config;
  } catch (const std::exception& e) {
    return Err(std::string("invalid application configuration: ") + e.what());
  }
}

}  // namespace tolmo
