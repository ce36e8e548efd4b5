// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tolmo::platform {

// The user's key chain: generic passwords, each identified by a service and
// an account name, in the user's default store. Implementations: the Secret
// Service over libsecret (items in the default collection carrying the
// attributes "service" and "account"), and one in memory for runs that must
// not touch the user's store.
//
// Every call blocks until the store has answered (an unlock prompt can take
// as long as the user does), so callers run them on the blocking pool. Any
// thread may call; the store itself orders concurrent writes.

// How a call failed. The "couldn't access" group says that the store could
// not be used at all; NotFound is the ordinary absence of the item.
enum class KeychainStatus {
  NotFound,         // no item for this service and account
  KeychainInvalid,  // the store answered in a way that makes no sense
  NoSuchKeychain,   // the user has no default store
  ReadOnly,         // the store refuses changes
  NotAvailable,     // no store to talk to, or it stayed locked
  Other,            // any other failure
};

struct KeychainError {
  KeychainStatus status;
  std::string message;  // the system's own description, for people
};

template <class T>
using KeychainResult = tl::expected<T, KeychainError>;

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored bytes, exactly as added (not necessarily UTF-8).
  virtual KeychainResult<std::string> find_password(const std::string& service,
                                                    const std::string& account) = 0;
  // There is never more than one item per service and account once a
  // write has returned, even when writes race or the store held copies.

  // Creates the item; used when find_password() reported NotFound. An item
  // that appeared meanwhile is replaced, not joined by a second one.
  virtual KeychainResult<void> add_password(const std::string& service, const std::string& account,
                                            std::string_view password) = 0;
  // Replaces the data of the existing item, its attributes unchanged;
  // NotFound when there is none.
  virtual KeychainResult<void> replace_password(const std::string& service,
                                                const std::string& account,
                                                std::string_view password) = 0;
  // Removes the item, every copy of it; NotFound when there is none.
  virtual KeychainResult<void> delete_password(const std::string& service,
                                               const std::string& account) = 0;
};

// The user's Secret Service (the D-Bus session bus is found as GIO finds it).
std::unique_ptr<Keychain> make_secret_service_keychain();

// A store that lives as long as the object and holds one value per pair.
std::unique_ptr<Keychain> make_memory_keychain();

}  // namespace tolmo::platform
