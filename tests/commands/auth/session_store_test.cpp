// SPDX-License-Identifier: MIT
#include "commands/auth/session_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commands/auth/account_client.h"
#include "keyring_session.h"

namespace tolmo::auth {
namespace {

using platform::Keychain;
using platform::KeychainError;
using platform::KeychainResult;
using platform::KeychainStatus;

// Tests storing, loading and deleting the session, first against a real Secret Service key chain
// and then against a fake one that can fail on demand. The commands get a key chain and a worker
// pool, and describe flattens their result to one string for comparison. The fixture's tests work
// on the same service and account entry, so they rely on SetUp emptying it first. The fake records
// the order of calls and the calling thread, which lets the later tests check the find, add and
// replace sequence and the error texts.
std::string describe(const Result<Json>& outcome) {
  return outcome ? "ok: " + outcome->dump() : "error: " + outcome.error();
}

// The real thing: gnome-keyring in a private D-Bus session.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing::KeyringSession::shared();
    ASSERT_TRUE(session) << session.error();
    keychain = platform::make_secret_service_keychain();
    // Tests sharing one process share its key chain: start from nothing.
    ASSERT_EQ(describe(delete_token_command(*keychain, blocking)), "ok: null");
  }

  // Passed to the commands, which hand their blocking key-chain work to it. It is declared before
  // keychain and so is destroyed after it.
  WorkerPool blocking{"test-blocking", 0, 4};
  std::unique_ptr<Keychain> keychain;
};

TEST_F(SessionStoreTest, StoreReplaceLoadAndDeleteTwice) {
  EXPECT_EQ(describe(load_token_command(*keychain, blocking)), "ok: null");

  // The first token is longer than the second, so a replacement that left old bytes behind would
  // show up in the comparisons below.
  EXPECT_EQ(describe(store_token_command(*keychain, blocking, "old-token-that-is-longer", "a@b")),
            "ok: null");
  const std::string token = "tök\"en\\ \u2603 \U0001F600";
  const std::string username = " Zoë \"Q\" <z@example.org> ";
  EXPECT_EQ(describe(store_token_command(*keychain, blocking, token, username)), "ok: null");

  auto loaded = load_token_command(*keychain, blocking);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(), to_json(SessionResult{token, username}).dump());
  // The dump above compares the encoded text; these two check that decoding gives back the
  // original bytes, with spaces, quotes and backslash intact.
  EXPECT_EQ((*loaded)["token"].get<std::string>(), token);
  EXPECT_EQ((*loaded)["username"].get<std::string>(), username);
  // Exactly one item, holding the compact record.
  EXPECT_EQ(keychain->find_password(kSessionService, kSessionAccount).value(),
            to_json(SessionResult{token, username}).dump());

  EXPECT_EQ(describe(delete_token_command(*keychain, blocking)), "ok: null");
  EXPECT_EQ(describe(delete_token_command(*keychain, blocking)), "ok: null");
  EXPECT_EQ(describe(load_token_command(*keychain, blocking)), "ok: null");
}

// Two stores can both look before either has written, and both then find nothing. If that ended in
// two items, a single delete could leave one behind and the load after it would still find a
// session.
TEST_F(SessionStoreTest, SignOutAfterConcurrentStoresLeavesNoSession) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each thread writes only its own string, and both are joined before the strings are read, so
    // no lock is needed.
    std::string first, second;
    std::thread a([&] { first = describe(store_token_command(*keychain, blocking, "a", "u")); });
    std::thread b([&] { second = describe(store_token_command(*keychain, blocking, "b", "u")); });
    a.join();
    b.join();
    EXPECT_EQ(first, "ok: null");
    EXPECT_EQ(second, "ok: null");
    EXPECT_EQ(describe(delete_token_command(*keychain, blocking)), "ok: null");
    EXPECT_EQ(describe(load_token_command(*keychain, blocking)), "ok: null");
  }
}

// An empty token with an empty name is still a stored session: it loads as an object, not as the
// null that means nothing is stored.
TEST_F(SessionStoreTest, EmptyTokenAndName) {
  EXPECT_EQ(describe(store_token_command(*keychain, blocking, "", "")), "ok: null");
  EXPECT_EQ(describe(load_token_command(*keychain, blocking)), R"(ok: {"token":"","username":""})");
}

TEST_F(SessionStoreTest, MalformedItemsAreReportedAndLeftInPlace) {
  struct Case {
    std::string stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"token":"a","username":"b","since":2024})", R"(ok: {"token":"a","username":"b"})"},
      {R"({"token":"a"})", "error: missing field `username` at line 1 column 13"},
      {R"({"token":"a","username":"b"}garbage)", "error: trailing characters at line 1 column 29"},
      {"{\"token\":\"\xff\",\"username\":\"b\"}", "error: Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    // Writes the item directly, past store_token_command, which could not produce these texts. The
    // delete at the end of each round keeps the next add from meeting an old item.
    ASSERT_TRUE(keychain->add_password(kSessionService, kSessionAccount, c.stored));
    EXPECT_EQ(describe(load_token_command(*keychain, blocking)), c.want) << c.stored;
    // The fallback text turns a vanished item into a failed comparison instead of an exception
    // from value().
    EXPECT_EQ(keychain->find_password(kSessionService, kSessionAccount).value_or("<gone>"),
              c.stored);
    ASSERT_EQ(describe(delete_token_command(*keychain, blocking)), "ok: null");
  }
}

// A key chain that fails as told and notes on which thread it was called.
class FakeKeychain final : public Keychain {
 public:
  // An unset error means that the call succeeds, except that find also reports NotFound while
  // stored is empty.
  std::optional<KeychainError> find_error, add_error, replace_error, delete_error;
  std::optional<std::string> stored;
  std::vector<std::string> calls;
  std::thread::id caller;
  bool throw_on_find = false;

  // The call is noted before any failure, so calls also lists the ones that failed. The exception
  // comes first and wins over find_error.
  KeychainResult<std::string> find_password(const std::string&, const std::string&) override {
    note("find");
    if (throw_on_find) throw std::runtime_error("store exploded");
    if (find_error) return tl::unexpected(*find_error);
    if (!stored) return tl::unexpected(KeychainError{KeychainStatus::NotFound, "none"});
    return *stored;
  }
  KeychainResult<void> add_password(const std::string&, const std::string&,
                                    std::string_view data) override {
    note("add");
    if (add_error) return tl::unexpected(*add_error);
    stored = std::string(data);
    return {};
  }
  KeychainResult<void> replace_password(const std::string&, const std::string&,
                                        std::string_view data) override {
    note("replace");
    if (replace_error) return tl::unexpected(*replace_error);
    stored = std::string(data);
    return {};
  }
  // Succeeds even with nothing stored; a test that wants NotFound has to set delete_error.
  KeychainResult<void> delete_password(const std::string&, const std::string&) override {
    note("delete");
    if (delete_error) return tl::unexpected(*delete_error);
    stored.reset();
    return {};
  }

 private:
  // Keeps the thread of the latest call only. There is no lock, so tests read these fields after
  // the command has returned.
  void note(const char* call) {
    calls.push_back(call);
    caller = std::this_thread::get_id();
  }
};

TEST(SessionStoreTexts, EachStatusGivesItsText) {
  struct Case {
    KeychainStatus status;
    std::string load;    // what load_token answers
    std::string remove;  // what delete_token answers
  };
  const std::string access = "error: Couldn't access platform secure storage: msg";
  const std::vector<Case> cases = {
      {KeychainStatus::NotFound, "ok: null", "ok: null"},
      {KeychainStatus::KeychainInvalid, access, access},
      {KeychainStatus::NoSuchKeychain, access, access},
      {KeychainStatus::ReadOnly, access, access},
      {KeychainStatus::NotAvailable, access, access},
      {KeychainStatus::Other, "error: Platform secure storage failure: msg",
       "error: Platform secure storage failure: msg"},
  };
  WorkerPool blocking{"test-blocking", 0, 2};
  for (const auto& c : cases) {
    FakeKeychain fake;
    // One error serves both calls, because load goes through find and delete through
    // delete_password. NotFound is the one status that both commands turn into success.
    fake.find_error = fake.delete_error = KeychainError{c.status, "msg"};
    EXPECT_EQ(describe(load_token_command(fake, blocking)), c.load);
    EXPECT_EQ(describe(delete_token_command(fake, blocking)), c.remove);
  }
  EXPECT_EQ(keychain_error_text({KeychainStatus::NotFound, "x"}),
            "No matching entry found in secure storage");
}

TEST(SessionStoreTexts, StoreFindsThenAddsOrReplaces) {
  WorkerPool blocking{"test-blocking", 0, 2};
  FakeKeychain fake;
  EXPECT_EQ(describe(store_token_command(fake, blocking, "t1", "u")), "ok: null");
  EXPECT_EQ(describe(store_token_command(fake, blocking, "t2", "u")), "ok: null");
  // The first store finds nothing and adds; the second finds t1 and replaces it.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"find", "add", "find", "replace"}));
  EXPECT_EQ(fake.stored, R"({"token":"t2","username":"u"})");
  // The key-chain work ran on the blocking pool, not on the caller's thread.
  EXPECT_NE(fake.caller, std::this_thread::get_id());

  FakeKeychain locked;
  locked.find_error = KeychainError{KeychainStatus::NotAvailable, "locked"};
  EXPECT_EQ(describe(store_token_command(locked, blocking, "t", "u")),
            "error: Couldn't access platform secure storage: locked");
  // Only NotFound from the find leads on to a write. With any other status an entry may exist
  // unseen, so the store stops after one call.
  EXPECT_EQ(locked.calls, (std::vector<std::string>{"find"}));

  // With stored empty the find answers NotFound, which brings the store to the add that refuses.
  FakeKeychain refusing;
  refusing.add_error = KeychainError{KeychainStatus::Other, "denied"};
  EXPECT_EQ(describe(store_token_command(refusing, blocking, "t", "u")),
            "error: Platform secure storage failure: denied");

  // Deleted between the find and the replace: created afresh.
  FakeKeychain racing;
  // A stored value makes the find succeed and sends the store to replace, where NotFound then
  // makes it fall back to add.
  racing.stored = "old";
  racing.replace_error = KeychainError{KeychainStatus::NotFound, "gone"};
  EXPECT_EQ(describe(store_token_command(racing, blocking, "t", "u")), "ok: null");
  EXPECT_EQ(racing.calls, (std::vector<std::string>{"find", "replace", "add"}));
}

TEST(SessionStoreTexts, AWorkerThatEndsAbnormallyRejects) {
  WorkerPool blocking{"test-blocking", 0, 2};
  FakeKeychain fake;
  // The exception is thrown on a pool thread. It has to come back to the caller as an error
  // carrying its what() text, not end the process.
  fake.throw_on_find = true;
  EXPECT_EQ(describe(load_token_command(fake, blocking)),
            "error: blocking task failed: store exploded");
}

}  // namespace
}  // namespace tolmo::auth
