// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmo::updater {

// The newest signing time accepted for each signed catalogue, so that an
// older catalogue signed with the same key cannot be served again: a replay
// would hold the player on an old version, or bring back an old base that
// orders after the installed version. One record per key and catalogue
// address, in one small file of the launcher's data folder:
//
//   {"catalogues": [{"key": "KEYID", "url": "URL", "timestamp": SECONDS}, ...]}
//
// the most recently changed record last, at most kMaxCatalogueRecords.
//
// The file is replaced whole (temporary file, fsync, rename), so a crash
// leaves the old records or the new ones. A file that cannot be read or is
// not such a document (a disk fault, an edit by hand) counts as holding no
// records and is replaced at the next acceptance: refusing every catalogue
// until someone deletes it would lock the player out of every update, and
// whoever can write the launcher's data folder can replace the launcher
// itself, so the file guards against a hostile content host, not against
// the player's own account. For the same reason a record that cannot be
// written does not refuse the catalogue that passed: it was checked
// against everything known, and the next write that succeeds restores the
// guard. Readers and writers of one folder (threads or processes) take
// turns through a flock() on the folder.
//
// Any thread; blocks on the file system.

inline constexpr const char* kCatalogueTimestampsFile = "catalogue-timestamps.json";
inline constexpr std::size_t kMaxCatalogueRecords = 32;

// The SECONDS of a "timestamp:SECONDS" field of a trusted comment (fields
// separated by tabs): decimal digits only, within 64 bits; none otherwise.
std::optional<std::uint64_t> signed_timestamp(const std::string& trusted_comment);

// How far ahead of the launcher's clock a signing time may lie: clocks
// differ, but a catalogue signed further ahead would, once accepted, make
// every honest catalogue after it look older.
inline constexpr std::uint64_t kMaxSignedAheadSeconds = 24 * 60 * 60;

// Accepts `timestamp` for the catalogue at `url` signed with the key
// `key_id` unless a newer one was accepted before (an equal one is the same
// catalogue read again), and records it in `data_dir`, which is made when
// missing. An empty `data_dir` keeps no records. Fails with the refusal of
// a catalogue signed more than kMaxSignedAheadSeconds after the clock's
// present, whatever the records say:
// "The version catalogue at URL is signed T, more than a day ahead of this
// computer's clock (T); check the date and time of this computer"
// or of an older catalogue:
// "The version catalogue at URL is older than one already accepted (signed
// T, the accepted one T)".
Result<void> accept_catalogue_timestamp(const std::filesystem::path& data_dir,
                                        std::string_view key_id, std::string_view url,
                                        std::uint64_t timestamp);

}  // namespace tolmo::updater
