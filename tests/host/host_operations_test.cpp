// SPDX-License-Identifier: MIT
#include "host/host_operations.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolmo::host {
namespace {

// Calls the host's operations by name, with a fixed identity and recording callbacks, and checks
// answers, error texts and side effects. A request goes through the call helper to HostOperations,
// which answers through a callback; exit statuses and opened addresses land in vectors, and
// emitted events reach a third vector when the hub is flushed. Opening an address is queued
// instead of done at once, so the helper drains that queue before it looks for the answer. The hub
// is declared before the operations because they are constructed with it.
class HostOperationsTest : public ::testing::Test {
 protected:
  // The permitted names leave out the "plugin:" prefix that calls carry: "plugin:app|version" is
  // allowed by the entry "app|version".
  HostIdentity identity{
      "Tolmo Launcher",
      "0.1.9",
      "com.tolmo.launcher",
      {"app|version", "app|name", "event|listen", "event|unlisten", "resources|close",
       "process|restart", "shell|open", "opener|open_url", "window|title"},
      {"http://", "https://", "mailto:", "tel:"}};
  std::vector<int> exits;
  std::vector<std::string> opened;
  std::vector<bridge::Delivery> delivered;  // one run per emitted event here
  // The first callback does nothing here, so a test has to call flush itself after emit before it
  // looks at delivered.
  bridge::EventHub hub{[] {},
                       [this](const auto& slice, auto taken) {
                         delivered.insert(delivered.end(), slice.begin(), slice.end());
                         taken();
                       }};
  // Opening answers later, as the system's handler starts off the main thread.
  std::vector<std::function<void()>> starts;
  HostOperations operations{identity,
                            hub,
                            {[this](int status) { exits.push_back(status); },
                             [this](const std::string& url, auto done) {
                               // url and done are captured by value because the queued function
                               // runs after this callback has returned.
                               starts.push_back([this, url, done] {
                                 opened.push_back(url);
                                 done({});
                               });
                             }}};

  // Turns the callback style into a return value. An operation that never answers yields the error
  // "no answer", so a lost callback shows up as a failed expectation instead of an empty optional
  // being read.
  Result<Json> call(const std::string& name, const Json& args) {
    std::optional<Result<Json>> answer;
    operations.call(name, args, [&](Result<Json> outcome) { answer = std::move(outcome); });
    for (auto& start : starts) start();
    // Without this, the next call would run the old openings again and answer through a reference
    // to a local that is gone.
    starts.clear();
    if (!answer) return Err("no answer");
    return std::move(*answer);
  }
  Result<Json> call(const std::string& name, const char* args = "{}") {
    return call(name, Json::parse(args));
  }
};

TEST_F(HostOperationsTest, RefusesOperationsOutsideThePermissionTable) {
  // "plugin:app|Version" differs from a permitted name only in case, so the match has to be exact;
  // "plugin:nothing" has no operation part at all.
  for (const char* name : {"plugin:process|exit", "plugin:updater|download_and_install",
                           "plugin:window|close", "plugin:app|Version", "plugin:nothing"}) {
    auto outcome = call(name);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_TRUE(exits.empty());
}

TEST_F(HostOperationsTest, AnswersAppQueriesAndRestart) {
  EXPECT_EQ(*call("plugin:app|version"), "0.1.9");
  EXPECT_EQ(*call("plugin:app|name"), "Tolmo Launcher");
  ASSERT_TRUE(call("plugin:process|restart"));
  EXPECT_EQ(exits, std::vector<int>{kRestartExitStatus});
  // Permitted but not provided by this host.
  EXPECT_EQ(call("plugin:window|title").error(), "Command plugin:window|title not found");
}

TEST_F(HostOperationsTest, ClosesResourcesOnce) {
  auto held = std::make_shared<int>(5);
  std::uint32_t rid = operations.add_resource(held);
  EXPECT_EQ(operations.resource(rid), held);
  Json args = {{"rid", rid}};
  ASSERT_TRUE(call("plugin:resources|close", args));
  // A count of 1 means that only the test's own pointer is left, so closing dropped the table's
  // reference. The second close then finds the id unknown.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(call("plugin:resources|close", args).error(),
            "resource id " + std::to_string(rid) + " is invalid");
}

TEST_F(HostOperationsTest, ListenDeliversToTheRegisteredHandlerUntilUnlisten) {
  auto id = call("plugin:event|listen",
                 R"({"event":"update_progress","target":{"kind":"Any"},"handler":42})");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(hub.emit("update_progress", Json{{"phase", "done"}}));
  hub.flush();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].listeners.at(0).handler, 42u);
  // The number that listen answers with is the listener's id, which unlisten takes back as
  // eventId; the handler number 42 is a separate value chosen by the page.
  EXPECT_EQ(delivered[0].listeners.at(0).id, id->get<std::uint32_t>());

  Json unlisten = {{"event", "update_progress"}, {"eventId", *id}};
  ASSERT_TRUE(call("plugin:event|unlisten", unlisten));
  // Emitting with no listener left still succeeds; the delivery count staying at 1 shows that
  // nothing was sent.
  ASSERT_TRUE(hub.emit("update_progress", Json(nullptr)));
  hub.flush();
  EXPECT_EQ(delivered.size(), 1u);

  EXPECT_FALSE(call("plugin:event|listen", R"({"event":"bad name","handler":1})"));
  EXPECT_FALSE(call("plugin:event|listen", R"({"event":"e","handler":"1"})"));
}

TEST_F(HostOperationsTest, OpensOnlyAddressesWithAllowedSchemes) {
  EXPECT_TRUE(call("plugin:shell|open", R"({"path":"https://tolmo.example/news"})"));
  EXPECT_TRUE(call("plugin:opener|open_url", R"({"url":"mailto:help@tolmo.example"})"));
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "https://", "/bin/sh",
        "https://a.example/\n--help", "https://a.example/\x7F", "https://a.example/\tx"}) {
    Json args = {{"path", url}};
    auto refused = call("plugin:shell|open", args);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), std::string("Not allowed to open url ") + url);
  }
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://tolmo.example/news", "mailto:help@tolmo.example"}));
}

TEST_F(HostOperationsTest, RefusesAddressesWithInvisibleOrBreakingCharacters) {
  struct Case {
    const char* what;
    const char* url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"NUL", "https://x\\u0000y", false},
      {"C1 first", "https://x\\u0080y", false},
      {"next line", "https://x\\u0085y", false},
      {"C1 last", "https://x\\u009Fy", false},
      {"line separator", "https://x\\u2028y", false},
      {"paragraph separator", "https://x\\u2029y", false},
      {"right-to-left override", "https://x\\u202Egpj.exe", false},
      {"zero-width space", "https://x\\u200By", false},
      {"byte order mark", "https://x\\uFEFFy", false},
      {"language tag", "https://x\\uDB40\\uDC01y", false},
      {"after C1", "https://x\\u00A1y", true},
      {"before the separators", "https://x\\u2027y", true},
      {"letters beyond ASCII", "https://tolmo.example/\\u00E9t\\u00E9/\\u30CB\\u30E5\\u30FC\\u30B9",
       true},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(std::string(R"({"url":")") + c.url + "\"}");
    // The address is read back from the parsed arguments, so the expected texts hold the decoded
    // characters and not the escapes.
    std::string url = args["url"];
    opened.clear();
    auto outcome = call("plugin:opener|open_url", args);
    if (c.opened) {
      EXPECT_TRUE(outcome) << c.what << ": " << (outcome ? "" : outcome.error());
      EXPECT_EQ(opened, std::vector<std::string>{url}) << c.what;
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), "Not allowed to open url " + url) << c.what;
      EXPECT_TRUE(opened.empty()) << c.what;
    }
  }

  // Bytes that are not UTF-8 (the page cannot send them, a caller of the
  // host's operations might) are no address either.
  opened.clear();
  // In turn: a lead byte without its continuation, a valid U+0085 followed by the impossible byte
  // FF, and a surrogate (U+D800) encoded as three bytes.
  for (const char* url : {"https://x\xC2y", "https://x\xC2\x85y\xFF", "https://x\xED\xA0\x80y"}) {
    Json args = {{"path", std::string(url)}};
    EXPECT_FALSE(call("plugin:shell|open", args)) << url;
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(HostOperationsTest, QuotesLongNamesCut) {
  std::string long_name = "plugin:" + std::string(1 << 20, 'x');
  // The cut counts the prefix: the 200 bytes kept are "plugin:" (7) and 193 times "x".
  EXPECT_EQ(call(long_name).error(),
            "Command " + long_name.substr(0, 200) + "... not allowed by ACL");
  std::string long_url = "file:" + std::string(1 << 20, '/');
  EXPECT_EQ(call("plugin:opener|open_url", Json{{"url", long_url}}).error(),
            "Not allowed to open url " + long_url.substr(0, 200) + "...");
}

}  // namespace
}  // namespace tolmo::host
