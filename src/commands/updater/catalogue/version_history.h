// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// The version catalogue published by the content host at
// "/version-history.json", how a patch chain is found in it, and the status
// of an install against it. Everything here is fetched or computed afresh on each
// call; nothing is cached. The functions are callable from any thread; the
// fetch blocks on the network.

// One published archive: the version it brings the game to, its kind ("base"
// for a full archive, anything else a patch) and the version it applies on
// top of (empty when the catalogue does not say). A publisher may also give
// the archive's SHA-256 and length, which the download then checks.
//
// With the digest and length, a publisher may pin the archive's entry index
// (entry_index.h) under "entryIndex": {"path": "/mac/...", "sha256": "...",
// "size": N}, the path taken from the content base URL. A pin that is not
// of that form is no pin: the archive is then fetched whole, as one
// without an index.
struct EntryIndexPin {
  std::string path;    // begins with "/", joined to the content base URL
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  bool operator==(const EntryIndexPin&) const = default;
};

struct VersionEntry {
  std::string version;
  std::string type;
  std::string previous_version;
  std::optional<std::string> sha256 = {};  // 64 lower-case hex digits
  std::optional<std::uint64_t> size = {};  // bytes
  std::optional<EntryIndexPin> entry_index = {};
};

struct VersionHistory {
  std::string latest_version;
  std::string current_base;
  std::vector<VersionEntry> versions;  // in the publisher's order
};

// Reads a catalogue strictly: the three top-level keys and each entry's
// `version` and `type` are required, every listed key must have a string (or
// array) value and occur once, unknown keys are ignored. An entry's optional
// `sha256` must be 64 hex digits (either case; kept in lower case) and its
// optional `size` a whole number that fits 64 bits. Any breach gives
// platform::kDecodeErrorText.
Result<VersionHistory> parse_version_history(std::string_view body);

// GETs content_url + "/version-history.json" and reads it whatever the
// status. Fails with the client failure text, or platform::kDecodeErrorText.
// With a content key (base64 of a minisign public-key file), only a 2xx
// answer is read ("HTTP 403 Forbidden fetching URL" otherwise: an error page
// is no catalogue whose signature could fail), and its bytes must first
// verify against the signature published beside them, signed no earlier
// than the newest catalogue accepted before (catalogue_signature.h; the
// times are kept in `data_dir`, the launcher's data folder), or nothing of
// them is read.
Result<VersionHistory> fetch_version_history(platform::HttpClient& client,
                                             const std::string& content_url,
                                             const platform::TransferLimits& limits,
                                             std::string_view content_pubkey = {},
                                             const std::filesystem::path& data_dir = {});

// The entries that lead on from `installed`, in order: each step takes the
// first entry whose previousVersion is the current version, until one reaches
// latestVersion or none matches (a dead end is returned as it stands). A step
// that would return to a version already passed ends the chain, so a cycle in
// the catalogue cannot loop. The references point into `history`. Time is
// linear in the catalogue: the entries are indexed by previousVersion once.
std::vector<std::reference_wrapper<const VersionEntry>> build_patch_chain(
    std::string_view installed, const VersionHistory& history);

enum class VersionStatus { NotInstalled, UpToDate, UpdateAvailable };

std::string_view status_name(VersionStatus status);

// The status of an install at `installed` (empty: not installed) against the
// catalogue; it reports UpdateAvailable exactly when a download run would
// fetch at least one archive.
VersionStatus version_status(std::string_view installed, const VersionHistory& history);

}  // namespace tolmo::updater
