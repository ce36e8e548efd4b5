// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/worker_pool.h"
#include "platform/keychain.h"

namespace tolmo::auth {

// The session kept in the key chain between runs: one item, service
// "tolmo-launcher" and account "session", whose data is the session record
// (compact JSON of token and username). These are the bodies of the page
// commands `store_token`, `load_token` and `delete_token`; each hands its
// key-chain work to the blocking pool and waits for it. Run on worker pool
// threads, any number at once; the key chain orders the writes.
//
// Failures are the key-chain texts of keychain_error_text(), "Data is not
// UTF-8 encoded" for a stored value that is not, and the record reader's
// texts for one that does not read as a session record.

inline constexpr const char* kSessionService = "tolmo-launcher";
inline constexpr const char* kSessionAccount = "session";

// "No matching entry found in secure storage" for a missing item,
// "Couldn't access platform secure storage: " + message when the store
// could not be used, "Platform secure storage failure: " + message else.
std::string keychain_error_text(const platform::KeychainError& error);

// Stores {"token":…,"username":…}, replacing what was stored; resolves null.
Result<Json> store_token_command(platform::Keychain& keychain, WorkerPool& blocking,
                                 const std::string& token, const std::string& username);

// The stored SessionResult, or null when nothing is stored. A malformed item
// is left as it is.
Result<Json> load_token_command(platform::Keychain& keychain, WorkerPool& blocking);

// Removes the stored session; resolves null, also when there was none.
Result<Json> delete_token_command(platform::Keychain& keychain, WorkerPool& blocking);

}  // namespace tolmo::auth
