// SPDX-License-Identifier: MIT
#include "host/page_call.h"

#include <gtest/gtest.h>

namespace tolmo::host {
namespace {

// Checks the text boundary between the page and the host: parse_page_call turns a JSON message
// into a command name, payload and page name or one fixed error, is_page_address tells the page's
// own addresses from others, and page_answer turns a result into reply text. The tests call these
// functions directly and share no state.
TEST(PageCallTest, ReadsCallsAndRefusesEverythingElse) {
  auto call = parse_page_call(R"({"cmd":"check_version","payload":{"installDir":"/g"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "check_version");
  EXPECT_EQ(std::get<Json>(call->payload)["installDir"], "/g");

  auto no_payload = parse_page_call(R"({"cmd":"load_token"})");
  ASSERT_TRUE(no_payload);
  // A missing payload reads as an object, the same shape as one that was sent.
  EXPECT_TRUE(std::get<Json>(no_payload->payload).is_object());

  auto bytes = parse_page_call(R"({"cmd":"logout","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::holds_alternative<bridge::BytesPayload>(bytes->payload));

  // The last text is a complete object with something after it, which is refused too.
  for (const char* bad :
       {"", "nul", "[]", R"({"cmd":5})", R"({"payload":{}})", "{\"cmd\":\"a\"} x"}) {
    auto refused = parse_page_call(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "malformed page call");
  }
}

TEST(PageCallTest, KeepsOnlyWellFormedPageNames) {
  EXPECT_EQ(parse_page_call(R"({"cmd":"a","page":"k3x9"})")->page, "k3x9");
  // A bad page name does not fail the call; only the name is dropped.
  for (const char* message :
       {R"({"cmd":"a"})", R"({"cmd":"a","page":5})", R"({"cmd":"a","page":"\"),alert(1),(\""})",
        R"({"cmd":"a","page":""})"}) {
    EXPECT_EQ(parse_page_call(message)->page, "") << message;
  }
}

TEST(PageCallTest, OnlyThePageOriginIsThePage) {
  for (const char* url : {"tolmo://localhost", "tolmo://localhost/", "tolmo://localhost/index.html",
                          "tolmo://localhost?x", "tolmo://localhost#top"}) {
    EXPECT_TRUE(is_page_address(url)) << url;
  }
  // The host must match whole: a longer name starting with it, a port or a user part makes it
  // another origin.
  for (const char* url :
       {"tolmo://evil.example/index.html", "tolmo://localhost.evil.example/",
        "tolmo://localhost:8080/", "tolmo://localhost@evil.example/", "tolmo://user@localhost/",
        "https://localhost/", "tolmo:/localhost/", ""}) {
    EXPECT_FALSE(is_page_address(url)) << url;
  }
}

TEST(PageCallTest, AnswersWithOkOrError) {
  EXPECT_EQ(page_answer(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(page_answer(Json{{"token", "t"}, {"username", "u"}}),
            R"({"ok":{"token":"t","username":"u"}})");
  EXPECT_EQ(page_answer(Err("No session.")), R"({"error":"No session."})");
  // The stray byte becomes U+FFFD (EF BF BD), so the reply stays valid UTF-8.
  EXPECT_EQ(page_answer(Err("bad \xff byte")), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace tolmo::host
