// SPDX-License-Identifier: MIT
#include "host/page_call.h"

#include <gtest/gtest.h>

namespace tolmo::host {
namespace {

TEST(PageCallTest, ReadsCallsAndRefusesEverythingElse) {
  auto call = parse_page_call(R"({"cmd":"check_version","payload":{"installDir":"/g"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "check_version");
  EXPECT_EQ(std::get<Json>(call->payload)["installDir"], "/g");

  auto no_payload = parse_page_call(R"({"cmd":"load_token"})");
  ASSERT_TRUE(no_payload);
  EXPECT_TRUE(std::get<Json>(no_payload->payload).is_object());

  auto bytes = parse_page_call(R"({"cmd":"logout","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::holds_alternative<bridge::BytesPayload>(bytes->payload));

  for (const char* bad :
       {"", "nul", "[]", R"({"cmd":5})", R"({"payload":{}})", "{\"cmd\":\"a\"} x"}) {
    auto refused = parse_page_call(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "malformed page call");
  }
}

TEST(PageCallTest, AnswersWithOkOrError) {
  EXPECT_EQ(page_answer(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(page_answer(Json{{"token", "t"}, {"username", "u"}}),
            R"({"ok":{"token":"t","username":"u"}})");
  EXPECT_EQ(page_answer(Err("No session.")), R"({"error":"No session."})");
  EXPECT_EQ(page_answer(Err("bad \xff byte")), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace tolmo::host
