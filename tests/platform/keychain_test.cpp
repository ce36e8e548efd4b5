// SPDX-License-Identifier: MIT
#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <functional>

#include "child_process.h"
#include "keyring_session.h"

namespace tolmo::platform {
namespace {

// The same contract for the Secret Service (gnome-keyring in a private
// D-Bus session) and the in-memory store.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<Keychain>()> make;
  bool needs_keyring;
};

class KeychainTest : public ::testing::TestWithParam<Backend> {
 protected:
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
  std::string service;
};

std::string describe(const KeychainResult<std::string>& found) {
  if (found) return "found: " + *found;
  return found.error().status == KeychainStatus::NotFound ? "not found"
                                                          : "error: " + found.error().message;
}

TEST_P(KeychainTest, AddFindReplaceDelete) {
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

  ASSERT_TRUE(keychain->replace_password(service, "session", "short"));
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "found: short");

  ASSERT_TRUE(keychain->delete_password(service, "session"));
  EXPECT_EQ(describe(keychain->find_password(service, "session")), "not found");
  auto deleted_again = keychain->delete_password(service, "session");
  ASSERT_FALSE(deleted_again);
  EXPECT_EQ(deleted_again.error().status, KeychainStatus::NotFound);
}

TEST_P(KeychainTest, KeepsAnyBytes) {
  const std::string bytes("\xff\xfe\0raw\n", 7);
  ASSERT_TRUE(keychain->add_password(service, "session", bytes));
  auto found = keychain->find_password(service, "session");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, bytes);
  ASSERT_TRUE(keychain->add_password(service, "empty", ""));
  EXPECT_EQ(describe(keychain->find_password(service, "empty")), "found: ");
}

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

}  // namespace
}  // namespace tolmo::platform
