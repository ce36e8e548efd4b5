// SPDX-License-Identifier: MIT
#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.h"

namespace tolmo::platform {
namespace {

// The whole store is one map under one lock; nothing leaves the process.
class MemoryKeychain final : public Keychain {
 public:
  KeychainResult<std::string> find_password(const std::string& service,
                                            const std::string& account) override {
    std::lock_guard lock(m_mutex);
    auto item = m_items.find({service, account});
    if (item == m_items.end()) return not_found();
    // The copy is made before the lock is released, so a later write cannot change what the caller
    // holds.
    return item->second;
  }

  KeychainResult<void> add_password(const std::string& service, const std::string& account,
                                    std::string_view password) override {
    std::lock_guard lock(m_mutex);
    // One value per pair: an item added meanwhile is replaced.
    m_items.insert_or_assign({service, account}, std::string(password));
    return {};
  }

  KeychainResult<void> replace_password(const std::string& service, const std::string& account,
                                        std::string_view password) override {
    std::lock_guard lock(m_mutex);
    auto item = m_items.find({service, account});
    if (item == m_items.end()) return not_found();
    // Unlike add_password(), a missing pair stays missing; only the value behind an existing key
    // changes.
    item->second = password;
    return {};
  }

  KeychainResult<void> delete_password(const std::string& service,
                                       const std::string& account) override {
    std::lock_guard lock(m_mutex);
    // Keys are unique, so erase() removes one item or reports 0.
    if (m_items.erase({service, account}) == 0) return not_found();
    return {};
  }

 private:
  // Returns the bare unexpected so that it converts to a KeychainResult of either value type.
  static tl::unexpected<KeychainError> not_found() {
    return tl::unexpected(KeychainError{KeychainStatus::NotFound, "The item was not found"});
  }

  // Held for the whole of each public call, which makes lookup and change one step; it is not
  // recursive, so those methods must not call one another.
  std::mutex m_mutex;
  // Keyed by the pair, not a joined string: ("a b", "c") and ("a", "b c") stay separate.
  std::map<std::pair<std::string, std::string>, std::string> m_items;
};

}  // namespace

std::unique_ptr<Keychain> make_memory_keychain() { return std::make_unique<MemoryKeychain>(); }

}  // namespace tolmo::platform
