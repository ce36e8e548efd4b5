// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// The optional signature of the version catalogue. A build (or a
// development run) configured with a content key accepts a catalogue only
// when the minisign signature published at its address plus ".minisig"
// verifies over the exact bytes received, with the key the build trusts;
// without a key nothing is fetched and the catalogue is read as it comes.
// Verification uses the minisign code it shares with the self-update
// (signing/minisign.h: key id, signature, global signature over the
// trusted comment).
//
// The trusted comment must carry the signing time ("timestamp:SECONDS", as
// the publisher writes it), and a catalogue signed before the newest one
// accepted for the same key and address is refused, so that an old signed
// catalogue cannot be served again (catalogue_timestamps.h keeps them in
// `data_dir`, the launcher's own data folder).
//
// Any thread; blocks on the network.

// Fetches `catalogue_url` + ".minisig" and checks it over `catalogue`.
// `pubkey` is base64 of a minisign public-key file. Fails with one line:
// the key unusable, the signature missing (any status outside 2xx) or
// unreadable, signed with another key, not matching the bytes, without a
// timestamp, or older than one accepted before.
Result<void> verify_catalogue_signature(platform::HttpClient& client,
                                        const std::string& catalogue_url,
                                        std::string_view catalogue, std::string_view pubkey,
                                        const platform::TransferLimits& limits,
                                        const std::filesystem::path& data_dir);

}  // namespace tolmo::updater
