// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// The check_version command: {"status", "local_version", "latest_version"},
// the status as version_status() gives it (catalogue/version_history.h).
// The installed version is read before the catalogue is fetched. Fails as
// fetch_version_history() does. Blocks on the network: call on a worker
// thread.
Result<Json> check_version(platform::HttpClient& client, const std::string& content_url,
                           const std::string& install_dir, const platform::TransferLimits& limits,
                           std::string_view content_pubkey = {},
                           const std::filesystem::path& data_dir = {});

}  // namespace tolmo::updater
