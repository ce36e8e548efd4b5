// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/worker_pool.h"
#include "bridge/event_hub.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// The download run: brings an install directory to the newest published
// version, one archive at a time (download into the staging directory,
// extract on the blocking pool, fix bundle modes, clean up unlisted files,
// record the version, delete the archive), sending "update_progress" events
// on the way. Called by the download_update command on a worker thread; it
// blocks until the run ends.
//
// A failure ends the run at once with one text (a system error text, a
// client failure text, "HTTP <status> fetching <url>", or the extraction's
// text) and sends no further event. Every completed step stays in place:
// version.txt names the last archive fully applied, so the next run goes on
// from there. Only one run at a time may hold an install directory; a second
// one is refused before it touches anything in it. A directory that holds
// other files and no game installation is refused as well, before anything
// is downloaded or written (install_claim.h). Each step's files are made
// durable before version.txt names the step.
//
// An archive whose catalogue entry gives a SHA-256 or a length must match
// them before it is applied (archive_download.h). With a content key, the
// catalogue must verify against its signature before anything is planned,
// and every archive of the plan must have a SHA-256 and a size in it: a
// signature that vouched for the catalogue but not for the archives it names
// would protect nothing that is installed, and a length it does not bound
// would let a host fill the disk.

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
  // empty: the catalogue is not signed (catalogue_signature.h).
  std::string content_pubkey = {};
  // The launcher's data folder, where the newest signed catalogue accepted
  // is recorded (catalogue_timestamps.h); empty: none is recorded.
  std::filesystem::path data_dir = {};
  // How long a pinned archive whose transfer broke off waits before each
  // further try (one try more than waits); tests make them short.
  std::vector<std::chrono::milliseconds> retry_waits = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
};

Result<void> download_update(const DownloadContext& context, const std::string& install_dir);

}  // namespace tolmo::updater
