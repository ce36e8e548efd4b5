// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/http_client.h"
#include "platform/owned_folder.h"
#include "selfupdate/bundle_install.h"

namespace tolmo::selfupdate {

// The launcher's self-update service: check the manifest on the update
// host, download and verify the archive it names, install it over the
// running bundle. The host registers it as its "updater" operations; the
// page then calls the process restart.
//
// check() and download() talk to the network and install() writes the
// bundle: call them from a worker thread, never the main loop. Any number of
// threads may use one Updater; calls on one PendingUpdate are serialised,
// and installs of the bundle take turns within the process and with other
// launchers (install_bundle).

struct UpdaterSettings {
  // Exactly the configured addresses of update.json; only https is fetched.
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file that archives must verify against.
  std::string pubkey;
  // The running launcher's version; only a strictly newer one is offered.
  std::string current_version;
  std::string platform_key;  // "linux-x86_64", ...
  // The bundle that install() replaces; empty when the launcher does not run
  // from a bundle (install() then fails).
  std::filesystem::path bundle;
  // Limits against a host that sends without end.
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  InstallOptions install;
};

// What check() found: a newer build and, once download() has succeeded, its
// verified archive on disk (removed when the update is dropped).
class PendingUpdate {
 public:
  PendingUpdate(std::string current_version, std::string version, std::optional<std::string> date,
                std::optional<std::string> notes, std::string url, std::string signature);
  ~PendingUpdate();
  PendingUpdate(const PendingUpdate&) = delete;
  PendingUpdate& operator=(const PendingUpdate&) = delete;

  const std::string& current_version() const { return m_current_version; }
  const std::string& version() const { return m_version; }
  const std::optional<std::string>& date() const { return m_date; }
  const std::optional<std::string>& notes() const { return m_notes; }
  const std::string& url() const { return m_url; }

 private:
  friend class Updater;
  void discard_download();

  const std::string m_current_version;
  const std::string m_version;
  const std::optional<std::string> m_date;
  const std::optional<std::string> m_notes;
  const std::string m_url;
  const std::string m_signature;

  std::mutex m_mutex;
  platform::OwnedFolder m_download;  // no folder: not downloaded
  std::filesystem::path m_archive;
  bool m_installed = false;
};

class Updater {
 public:
  // Removes the download folders that earlier runs left in the user's
  // temporary directory (those of live processes stay).
  Updater(UpdaterSettings settings, platform::HttpClient& http);

  // The newer build the manifest offers, or null when it offers nothing newer.
  // A manifest whose archive address is not https is refused.
  Result<std::shared_ptr<PendingUpdate>> check();

  // Checks the signature's key and its signed comment (which must name this
  // update's version), then streams the archive to a private temporary
  // folder and verifies it; a file that does not verify is deleted. Again
  // after success: nothing to do.
  Result<void> download(PendingUpdate& update);

  // Installs the downloaded archive over the bundle. A failure keeps the
  // downloaded file, so the install can be tried again.
  Result<void> install(PendingUpdate& update);

  const UpdaterSettings& settings() const { return m_settings; }

 private:
  Result<void> fetch_archive(const PendingUpdate& update, const std::filesystem::path& file);

  UpdaterSettings m_settings;
  platform::HttpClient& m_http;
  std::mutex m_install_mutex;
};

}  // namespace tolmo::selfupdate
