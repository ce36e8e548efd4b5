// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/updater/catalogue/version_history.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// The entry index a publisher writes beside an archive and pins in the
// signed catalogue (version_history.h, EntryIndexPin): what each entry of
// the archive holds, so that entries fetched alone by range, and files kept
// on disk, are checked against a digest the catalogue's signature covers.
//
//   {"format": 1,
//    "entries": [{"name": "Game.app/Contents/MacOS/game", "size": 1234,
//                 "crc32": 305419896, "sha256": "<64 hex digits>"}, ...]}
//
// One element per central-directory record, in the directory's order
// (folders too, with size 0 and the digest of no bytes); `name` as the
// archive's reader gives it (UTF-8), `crc32` a number. Keys other than
// these are ignored.

struct IndexedEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const IndexedEntry&) const = default;
};

// Reads an index strictly: a breach of the form above fails with
// kUnreadableIndexText. Any thread.
inline constexpr const char* kUnreadableIndexText = "The archive's entry index is damaged";
Result<std::vector<IndexedEntry>> parse_entry_index(std::string_view text);

// The index `pin` names, fetched from content_url + pin.path: none unless
// it is served (2xx) with exactly the pinned length and SHA-256 and reads
// as an index. `fetched` grows by the body bytes received; `stop` ends the
// request (none, and the caller asks its token why). Blocking.
std::optional<std::vector<IndexedEntry>> fetch_entry_index(
    platform::HttpClient& client, const std::string& content_url, const EntryIndexPin& pin,
    const platform::TransferLimits& limits, const std::stop_token& stop, std::uint64_t& fetched);

}  // namespace tolmo::updater
