// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "bridge/event_hub.h"
#include "commands/updater/context/download_registry.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// What the commands that fetch game content hand every stage below them:
// the client and its limits, the content host, where events go, the pool
// for blocking work, the key the catalogue must be signed with, and the
// data folder. Read by the transfer, the download run and the repair; held
// by reference, so it outlives the call it is passed to.

// Stall guards for the catalogue and archive requests: no answer to a
// connect within 30 s, or under 100 bytes/s for a whole minute, fails the
// request with the client failure text. Generous for slow links.
inline constexpr platform::TransferLimits kContentTransferLimits{
    .connect_timeout_seconds = 30,
    .low_speed_bytes_per_second = 100,
    .low_speed_seconds = 60,
};

struct DownloadContext {
  platform::HttpClient& client;
  std::string content_url;  // https origin, no trailing slash
  bridge::EventSink& events;
  WorkerPool& blocking;  // runs the extraction
  platform::TransferLimits limits = kContentTransferLimits;
  // Base64 of the minisign public key the catalogue must be signed with;
  // empty: the catalogue is not signed (catalogue/catalogue_signature.h).
  std::string content_pubkey = {};
  // The launcher's data folder, where the newest signed catalogue accepted
  // is recorded (catalogue/catalogue_timestamps.h); empty: none is recorded.
  std::filesystem::path data_dir = {};
  // How long a pinned archive whose transfer broke off waits before each
  // further try (one try more than waits); tests make them short.
  std::vector<std::chrono::milliseconds> retry_waits = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  // Ends the run's transfers and waits wherever they are (the player paused
  // or cancelled, the launcher quits): the archive's request returns
  // platform::kTransferStoppedText, and the run ends at the next step.
  std::stop_token stop = {};
  // Where the download run registers, so that the player can pause or
  // cancel it and ask how far it got; null: nowhere (it runs to its end).
  DownloadRegistry* downloads = nullptr;
};

}  // namespace tolmo::updater
