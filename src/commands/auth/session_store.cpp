// SPDX-License-Identifier: MIT
#include "commands/auth/session_store.h"

#include <optional>

#include "base/utf8.h"
#include "commands/auth/blocking_call.h"
#include "commands/auth/session_record.h"

namespace tolmo::auth {
namespace {

using platform::Keychain;
using platform::KeychainResult;
using platform::KeychainStatus;

// These functions keep one session record in the key chain and turn what the key chain reports
// into page-command results. Each command runs its key-chain call through run_blocking, whose
// result has two layers: TRY_ASSIGN returns early when the outer one fails, and the inner one
// holds the key chain's own outcome. A missing item is an ordinary state here, so it is sorted out
// by status before keychain_error_text() words the remaining errors.
Result<void> as_result(const KeychainResult<void>& outcome) {
  if (!outcome) return Err(keychain_error_text(outcome.error()));
  return {};
}

// Find, then replace the found item's data or create the item.
KeychainResult<void> store(Keychain& keychain, const std::string& data) {
  auto found = keychain.find_password(kSessionService, kSessionAccount);
  if (found) {
    auto replaced = keychain.replace_password(kSessionService, kSessionAccount, data);
    // Deleted by a concurrent call since the find: create it afresh.
    if (!replaced && replaced.error().status == KeychainStatus::NotFound) {
      return keychain.add_password(kSessionService, kSessionAccount, data);
    }
    return replaced;
  }
  // Only a missing item leads to creation; any other find error is returned unchanged, with
  // nothing written.
  if (found.error().status != KeychainStatus::NotFound) return tl::unexpected(found.error());
  return keychain.add_password(kSessionService, kSessionAccount, data);
}

}  // namespace

std::string keychain_error_text(const platform::KeychainError& error) {
  switch (error.status) {
    case KeychainStatus::NotFound:
      return "No matching entry found in secure storage";
    case KeychainStatus::KeychainInvalid:
    case KeychainStatus::NoSuchKeychain:
    case KeychainStatus::ReadOnly:
    case KeychainStatus::NotAvailable:
      return "Couldn't access platform secure storage: " + error.message;
    case KeychainStatus::Other:
      break;
  }
  return "Platform secure storage failure: " + error.message;
}

Result<Json> store_token_command(Keychain& keychain, WorkerPool& blocking, const std::string& token,
                                 const std::string& username) {
  std::string data = write_session_record({token, username});
  // The job owns a copy of the record text but only refers to the key chain, which must outlive
  // it.
  TRY_ASSIGN(auto stored,
             run_blocking(blocking, [&keychain, data] { return store(keychain, data); }));
  TRY(as_result(stored));
  return Json(nullptr);
}

Result<Json> load_token_command(Keychain& keychain, WorkerPool& blocking) {
  TRY_ASSIGN(auto found, run_blocking(blocking, [&keychain] {
               return keychain.find_password(kSessionService, kSessionAccount);
             }));
  if (!found) {
    if (found.error().status == KeychainStatus::NotFound) return Json(nullptr);
    return Err(keychain_error_text(found.error()));
  }
  // The UTF-8 check has to come first, because read_session_record() requires valid UTF-8.
  if (!is_valid_utf8(*found)) return Err("Data is not UTF-8 encoded");
  TRY_ASSIGN(SessionResult session, read_session_record(*found));
  return to_json(session);
}

Result<Json> delete_token_command(Keychain& keychain, WorkerPool& blocking) {
  TRY_ASSIGN(auto deleted, run_blocking(blocking, [&keychain] {
               return keychain.delete_password(kSessionService, kSessionAccount);
             }));
  // Deleting an item that is already gone counts as success, so repeating the command is harmless.
  if (!deleted && deleted.error().status != KeychainStatus::NotFound) {
    return Err(keychain_error_text(deleted.error()));
  }
  return Json(nullptr);
}

}  // namespace tolmo::auth
