// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>

#include "base/worker_pool.h"
#include "bridge/command_table.h"
#include "bridge/event_hub.h"
#include "commands/updater/context/download_registry.h"
#include "lib/app_config.h"
#include "platform/http_client.h"
#include "platform/keychain.h"
#include "platform/transfer_budget.h"

namespace tolmo {

// What command bodies are given to work with. Everything here lives as long
// as the process; the references are shared by tasks on many threads, so
// each member is either immutable or safe to call from any thread.
struct Services {
  const AppConfig& config;
  bridge::EventSink& events;
  WorkerPool& blocking;                   // key-chain calls, extraction
  std::function<void(int)> request_exit;  // any thread
  platform::HttpClient& http;             // any thread; a fresh connection per request
  // The same for everything fetched from the content host (catalogues,
  // archives, repairs): its bodies draw from `download_budget`, as the
  // self-update's do.
  platform::HttpClient& content_http;
  // The one download limit of the launcher (set_download_limit).
  platform::TransferBudget& download_budget;
  platform::Keychain& keychain;  // blocking pool only
  // The launcher's own per-user data folder (empty when the user has no
  // home); the updater records there the newest signed catalogue accepted.
  std::filesystem::path data_dir;
  // The game's download runs, for pause_download, cancel_download and
  // download_status.
  updater::DownloadRegistry& downloads;
};

// The application commands, in one declarative list.
bridge::CommandTable make_command_table(Services& services);

}  // namespace tolmo
