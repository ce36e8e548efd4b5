// SPDX-License-Identifier: MIT
#include "commands/updater/check_version.h"

#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/folder/install_location.h"

namespace tolmo::updater {

// Compares the version installed in a folder with the published catalogue and reports the outcome
// as a JSON object. A failed fetch returns its error at once, even when nothing is installed.
Result<Json> check_version(platform::HttpClient& client, const std::string& content_url,
                           const std::string& install_dir, const platform::TransferLimits& limits,
                           std::string_view content_pubkey, const std::filesystem::path& data_dir) {
  std::string installed = read_installed_version(install_dir);
  TRY_ASSIGN(VersionHistory history,
             fetch_version_history(client, content_url, limits, content_pubkey, data_dir));
  Json result = Json::object();
  // An empty installed version gives "not_installed" here and an empty local_version below.
  result["status"] = status_name(version_status(installed, history));
  result["local_version"] = installed;
  result["latest_version"] = history.latest_version;
  return result;
}

}  // namespace tolmo::updater
