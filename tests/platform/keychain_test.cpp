// SPDX-License-Identifier: MIT
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <functional>

#include "child_process.h"
#include "keyring_session.h"

namespace tolmo::platform {
namespace {

// The same contract for the Secret Service (gnome-keyring in a private
// D-Bus session) and the in-memory store.
struct Backend {
  // Used as the suffix of the generated test names, where GoogleTest accepts only letters, digits
  // and underscores.
  const char* name;
  std::function<std::unique_ptr<Keychain>()> make;
  // True when make() needs a running Secret Service; SetUp then obtains the shared session first.
  bool needs_keyring;
};

class KeychainTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The keyring session has to be up before make() runs, so the order here matters. A failed
  // ASSERT in SetUp makes GoogleTest skip the test body, so no test goes on to use a keychain that
  // was not made.
  void SetUp() override {
    if (GetParam().needs_keyring) {
      auto session = testing::KeyringSession::shared();
      ASSERT_TRUE(session) << session.error();
    }
    keychain = GetParam().make();
    // Distinct names per test: when the tests share one process, they share
    // one key chain too.
    service = std::string("tolmo-test-") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<Keychain> keychain;
  // The test name includes the parameter suffix, giving for example
  // "tolmo-test-KeepsAnyBytes/Memory", so the two backends get different services as well.
  std::string service;
};

// Folds the three outcomes into one string, so a single EXPECT_EQ checks the status and the value
// and prints both on a mismatch. An empty secret reads "found: ", which stays distinct from "not
// found".
std::string describe(const KeychainResult<std::string>& found) {
  if (found) return "found: " + *found;
  return found.error().status == KeychainStatus::NotFound ? "not found"
                                                          : "error: " + found.error().message;
}

TEST_P(KeychainTest, AddFindReplaceDelete) {
  // Also proves that the store starts without this pair; the NotFound expected from
  // replace_password next depends on that.
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "not found");
  auto replaced_missing = keychain->replace_password(service, "session", "x");
  ASSERT_FALSE(replaced_missing);
  EXPECT_EQ(replaced_missing.error().status, KeychainStatus::NotFound);

  ASSERT_TRUE(
      keychain->add_password(service, "session", R"({"token":"a","username":"Zoë \"Q\""})"));
  EXPECT_EQ(describe(keychain->find_password(service, "session")),
            R"(found: {"token":"a","username":"Zoë \"Q\""})");
  // Another account of the same service is another item.
  EXPECT_EQ(describe(keychain->find_password(service, "other")), "not found");

  // The new value is shorter than the old one, so any tail left over from the first value would
  // show up in the comparison.
  ASSERT_TRUE(keychain->replace_password(service, "session", "short"));
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "found: short");

  ASSERT_TRUE(keychain->delete_password(service, "session"));
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "not found");
  // Deleting a missing item is an error with its own status, not a silent success.
  auto deleted_again = keychain->delete_password(service, "session");
  ASSERT_FALSE(deleted_again);
  EXPECT_EQ(deleted_again.error().status, KeychainStatus::NotFound);
}

TEST_P(KeychainTest, KeepsAnyBytes) {
  // The explicit length is needed because the plain constructor would stop at the NUL and keep 2
  // bytes. The 7 are ff, fe, NUL, r, a, w and the line break; the first two are not valid UTF-8
  // either.
  const std::string bytes("\xff\xfe\0raw\n", 7);
  ASSERT_TRUE(keychain->add_password(service, "session", bytes));
  auto found = keychain->find_password(service, "session");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, bytes);
  // An empty secret is still an item: the find must succeed with "" rather than report NotFound.
  ASSERT_TRUE(keychain->add_password(service, "empty", ""));
  EXPECT_EQ(describe(keychain->find_password(service, "empty")), "found: ");
}

// Runs every TEST_P above once per backend, under names such as
// Stores/KeychainTest.KeepsAnyBytes/Memory.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainTest,
                         ::testing::Values(Backend{"SecretService", make_secret_service_keychain,
                                                   true},
                                           Backend{"Memory", make_memory_keychain, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Items are where other Secret Service clients look for a generic password:
// the default collection, attributes "service" and "account".
TEST(SecretServiceKeychain, ItemsCarryTheServiceAndAccountAttributes) {
  auto session = testing::KeyringSession::shared();
  ASSERT_TRUE(session) << session.error();
  auto keychain = make_secret_service_keychain();
  ASSERT_TRUE(keychain->add_password("tolmo-test-attributes", "session", "visible"));

  // The lookup runs as a separate process, so it can only see what really reached the service. It
  // gets the session's environment in order to talk to the same private bus.
  auto lookup = testing::ChildProcess::start(
      {{"secret-tool", "lookup", "service", "tolmo-test-attributes", "account", "session"},
       (*session)->environment(),
       testing::ProcessGroup::Inherit});
  ASSERT_TRUE(lookup) << lookup.error();
  auto exit = (*lookup)->wait_for_exit();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(*exit, 0);
  // secret-tool writes the secret as it is, without a line break.
  EXPECT_EQ((*lookup)->remaining_output(), "visible");
}

// Items for one pair made straight through libsecret, each a new one, as
// racing stores of an earlier build could leave them.
const SecretSchema kGenericSchema = {"org.freedesktop.Secret.Generic",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// Reads and writes the default collection without going through Keychain, so a test can create
// duplicates and count them. Problems become test failures, not exceptions. It owns one reference
// to each of its two GObjects.
class RawItems {
 public:
  RawItems() {
    GError* error = nullptr;
    m_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    // The collection is asked for only once the service is there. This also keeps to the GLib rule
    // that a GError pointer must be null on entry, since a failed first call skips the second.
    if (m_service != nullptr) {
      m_collection = secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &error);
    }
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~RawItems() {
    if (m_collection != nullptr) g_object_unref(m_collection);
    if (m_service != nullptr) g_object_unref(m_service);
  }

  // SECRET_ITEM_CREATE_NONE, unlike the REPLACE flag, makes a new item even when one with the same
  // attributes exists. That is how the duplicates come about.
  void add_copy(const std::string& service, const char* value) {
    GHashTable* attributes = attributes_of(service);
    // A length of -1 means that the value is NUL-terminated.
    SecretValue* secret = secret_value_new(value, -1, "text/plain");
    GError* error = nullptr;
    SecretItem* item = secret_item_create_sync(m_collection, &kGenericSchema, attributes, "copy",
                                               secret, SECRET_ITEM_CREATE_NONE, nullptr, &error);
    if (item == nullptr) ADD_FAILURE() << (error != nullptr ? error->message : "create failed");
    if (item != nullptr) g_object_unref(item);
    if (error != nullptr) g_error_free(error);
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
  }

  // SECRET_SEARCH_ALL is essential: without it the search gives at most one match, and duplicates
  // would go unnoticed.
  int count(const std::string& service) {
    GHashTable* attributes = attributes_of(service);
    GError* error = nullptr;
    GList* found = secret_collection_search_sync(m_collection, &kGenericSchema, attributes,
                                                 SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    // A null list has length 0, so a failed search also returns 0, but by then it has been
    // recorded as a test failure.
    int items = static_cast<int>(g_list_length(found));
    // Drops the reference held on each item along with the list itself.
    g_list_free_full(found, g_object_unref);
    g_hash_table_unref(attributes);
    return items;
  }

 private:
  // The account is fixed to "session", the one the copies test uses. The argument list must end
  // with nullptr, and the caller has to unref the returned table.
  static GHashTable* attributes_of(const std::string& service) {
    return secret_attributes_build(&kGenericSchema, "service", service.c_str(), "account",
                                   "session", nullptr);
  }

  SecretService* m_service = nullptr;
  SecretCollection* m_collection = nullptr;
};

TEST(SecretServiceKeychain, OneItemPerPairWhateverTheStoreHeld) {
  auto session = testing::KeyringSession::shared();
  ASSERT_TRUE(session) << session.error();
  auto keychain = make_secret_service_keychain();
  const std::string service = "tolmo-test-copies";
  RawItems raw;

  // Two adds, as two stores racing past their finds: one item, the later value.
  ASSERT_TRUE(keychain->add_password(service, "session", "first"));
  // The second add must neither fail nor create a second item; it takes over the existing one.
  ASSERT_TRUE(keychain->add_password(service, "session", "second"));
  EXPECT_EQ(raw.count(service), 1);
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "found: second");

  // Copies already in the store: a write leaves one, a delete none.
  raw.add_copy(service, "copy");
  // An ASSERT, because the count of 1 after the write proves nothing unless there were 2 items
  // before it.
  ASSERT_EQ(raw.count(service), 2);
  ASSERT_TRUE(keychain->replace_password(service, "session", "third"));
  EXPECT_EQ(raw.count(service), 1);
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "found: third");

  raw.add_copy(service, "copy");
  // Same check as for replace_password: add_password must also collapse the copies into one item.
  ASSERT_TRUE(keychain->add_password(service, "session", "fourth"));
  EXPECT_EQ(raw.count(service), 1);
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "found: fourth");

  raw.add_copy(service, "copy");
  raw.add_copy(service, "copy");
  // One item from the "fourth" add plus two raw copies makes 3, and a single delete has to remove
  // them all.
  ASSERT_EQ(raw.count(service), 3);
  ASSERT_TRUE(keychain->delete_password(service, "session"));
  EXPECT_EQ(raw.count(service), 0);
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "not found");
}

}  // namespace
}  // namespace tolmo::platform
