// SPDX-License-Identifier: MIT
#include <libsecret/secret.h>

#include <mutex>
#include <vector>

#include "platform/keychain.h"

namespace tolmo::platform {
namespace {

// Items look like the ones generic tools make (secret-tool among them): the
// generic schema with the attributes "service" and "account". Matching goes
// by the attributes alone, so an item made by such a tool is found too.
const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
template <class T>
struct ObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref<SecretService>>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref<SecretCollection>>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref<SecretItem>>;
struct ValueUnref {
  void operator()(SecretValue* p) const {
    if (p != nullptr) secret_value_unref(p);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using TablePtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;

// Which status a GLib error stands for. Failing to reach the bus or the
// service, or a store that stays locked, means the store is not available.
KeychainStatus status_of(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_PROTOCOL:
      case SECRET_ERROR_INVALID_FILE_FORMAT:
        return KeychainStatus::KeychainInvalid;
      case SECRET_ERROR_IS_LOCKED:
        return KeychainStatus::NotAvailable;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return KeychainStatus::NoSuchKeychain;
      default:
        return KeychainStatus::Other;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        return KeychainStatus::NotAvailable;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return KeychainStatus::NoSuchKeychain;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_INVALID_SIGNATURE:
        return KeychainStatus::KeychainInvalid;
      case G_DBUS_ERROR_PROPERTY_READ_ONLY:
        return KeychainStatus::ReadOnly;
      default:
        return KeychainStatus::Other;
    }
  }
  // Connecting to the session bus itself (no address, no socket, ...).
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
    return KeychainStatus::NotAvailable;
  }
  return KeychainStatus::Other;
}

tl::unexpected<KeychainError> failure(GError* raw) {
  ErrorPtr error(raw);
  if (!error) return tl::unexpected(KeychainError{KeychainStatus::Other, "Unknown error"});
  // "GDBus.Error:org.freedesktop...: text" reads better as the text alone.
  g_dbus_error_strip_remote_error(error.get());
  return tl::unexpected(KeychainError{status_of(error.get()), error->message});
}

tl::unexpected<KeychainError> not_found() {
  return tl::unexpected(
      KeychainError{KeychainStatus::NotFound, "No such item in the default collection"});
}

// libsecret's shared service proxy is used from one call at a time; the
// store still orders writes between processes.
std::mutex g_libsecret_mutex;

// One call's view of the store: the default collection and the item for
// one service and account pair in it.
class Session {
 public:
  KeychainResult<void> open() {
    GError* error = nullptr;
    m_service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!m_service) return failure(error);
    m_collection.reset(secret_collection_for_alias_sync(m_service.get(), SECRET_COLLECTION_DEFAULT,
                                                        SECRET_COLLECTION_NONE, nullptr, &error));
    if (!m_collection) {
      if (error != nullptr) return failure(error);
      return tl::unexpected(
          KeychainError{KeychainStatus::NoSuchKeychain, "There is no default collection"});
    }
    return {};
  }

  TablePtr attributes(const std::string& service, const std::string& account) {
    return TablePtr(secret_attributes_build(generic_password_schema(), "service", service.c_str(),
                                            "account", account.c_str(), nullptr));
  }

  // Every matching item, unlocked, in the order the store lists them.
  KeychainResult<std::vector<ItemPtr>> find_items(const std::string& service,
                                                  const std::string& account,
                                                  SecretSearchFlags flags) {
    GError* error = nullptr;
    auto wanted = attributes(service, account);
    GList* found = secret_collection_search_sync(
        m_collection.get(), generic_password_schema(), wanted.get(),
        static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
        &error);
    std::vector<ItemPtr> items;
    for (GList* node = found; node != nullptr; node = node->next) {
      items.emplace_back(static_cast<SecretItem*>(node->data));
    }
    g_list_free(found);
    if (error != nullptr) return failure(error);
    return items;
  }

  // Deletes every item in `items` but `keep` (compared by D-Bus object).
  KeychainResult<void> delete_all_but(const std::vector<ItemPtr>& items, SecretItem* keep) {
    const char* kept_path =
        keep != nullptr ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(keep)) : nullptr;
    for (const ItemPtr& item : items) {
      const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
      if (kept_path != nullptr && g_strcmp0(path, kept_path) == 0) continue;
      GError* error = nullptr;
      if (!secret_item_delete_sync(item.get(), nullptr, &error)) {
        ErrorPtr owned(error);
        // Deleted meanwhile by another call: gone is what was wanted.
        if (owned && owned->domain == SECRET_ERROR && owned->code == SECRET_ERROR_NO_SUCH_OBJECT) {
          continue;
        }
        return failure(owned.release());
      }
    }
    return {};
  }

  SecretCollection* collection() { return m_collection.get(); }

 private:
  ServicePtr m_service;
  CollectionPtr m_collection;
};

ValuePtr make_value(std::string_view password) {
  return ValuePtr(
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
}

// There is one item per service and account: two calls that race (or an
// earlier build's find-then-add) could leave two, so every write ends with
// exactly one and a delete removes them all.
class SecretServiceKeychain final : public Keychain {
 public:
  KeychainResult<std::string> find_password(const std::string& service,
                                            const std::string& account) override {
    std::lock_guard lock(g_libsecret_mutex);
    Session session;
    if (auto opened = session.open(); !opened) return tl::unexpected(opened.error());
    auto items = session.find_items(service, account, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return tl::unexpected(items.error());
    if (items->empty()) return not_found();
    ValuePtr value(secret_item_get_secret(items->front().get()));
    if (!value) {
      return tl::unexpected(
          KeychainError{KeychainStatus::Other, "The item's secret could not be read"});
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  // The store replaces an item with the same attributes instead of adding a
  // second one; copies it already held are removed after.
  KeychainResult<void> add_password(const std::string& service, const std::string& account,
                                    std::string_view password) override {
    std::lock_guard lock(g_libsecret_mutex);
    Session session;
    if (auto opened = session.open(); !opened) return tl::unexpected(opened.error());
    GError* error = nullptr;
    auto wanted = session.attributes(service, account);
    auto value = make_value(password);
    std::string label = service + " " + account;
    ItemPtr created(secret_item_create_sync(session.collection(), generic_password_schema(),
                                            wanted.get(), label.c_str(), value.get(),
                                            SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
    if (!created) return failure(error);
    auto items = session.find_items(service, account, SECRET_SEARCH_NONE);
    if (!items) return tl::unexpected(items.error());
    return session.delete_all_but(*items, created.get());
  }

  KeychainResult<void> replace_password(const std::string& service, const std::string& account,
                                        std::string_view password) override {
    std::lock_guard lock(g_libsecret_mutex);
    Session session;
    if (auto opened = session.open(); !opened) return tl::unexpected(opened.error());
    auto items = session.find_items(service, account, SECRET_SEARCH_NONE);
    if (!items) return tl::unexpected(items.error());
    if (items->empty()) return not_found();
    GError* error = nullptr;
    auto value = make_value(password);
    SecretItem* kept = items->front().get();
    if (!secret_item_set_secret_sync(kept, value.get(), nullptr, &error)) {
      return failure(error);
    }
    return session.delete_all_but(*items, kept);
  }

  KeychainResult<void> delete_password(const std::string& service,
                                       const std::string& account) override {
    std::lock_guard lock(g_libsecret_mutex);
    Session session;
    if (auto opened = session.open(); !opened) return tl::unexpected(opened.error());
    auto items = session.find_items(service, account, SECRET_SEARCH_NONE);
    if (!items) return tl::unexpected(items.error());
    if (items->empty()) return not_found();
    return session.delete_all_but(*items, nullptr);
  }
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain() {
  return std::make_unique<SecretServiceKeychain>();
}

}  // namespace tolmo::platform

// GLib and GIO are not built with ThreadSanitizer, so the hand-over between
// a caller and GDBus's worker thread (GLib's own atomics) looks like a race
// to it. Thread-sanitized builds leave those libraries' accesses alone.
#if defined(__SANITIZE_THREAD__)
#define TOLMO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLMO_THREAD_SANITIZER 1
#endif
#endif
#ifdef TOLMO_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
#endif
