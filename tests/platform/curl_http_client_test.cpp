// SPDX-License-Identifier: MIT
#include "platform/curl_http_client.h"

#include <gtest/gtest.h>

#include "test_servers.h"

namespace tolmo::platform {
namespace {

using testing::ScriptedServer;

class CurlHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    client = std::make_unique<CurlHttpClient>(CurlHttpClient::Options{server->ca_file()});
  }

  HttpRequest post(const std::string& path) {
    HttpRequest request;
    request.method = "POST";
    request.url = server->url() + path;
    return request;
  }

  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<CurlHttpClient> client;
};

TEST_F(CurlHttpClientTest, SendsExactlyTheGivenRequestAndReadsAnyStatus) {
  server->answer("/echo", {401, {{"Content-Type", "text/plain"}}, "refused", {}, false});
  HttpRequest request = post("/echo");
  request.headers = {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}};
  request.body = R"({"email":"ä@x","password":"\"q\""})";

  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 401);
  EXPECT_EQ(response->head.content_length, 7u);
  EXPECT_EQ(response->body, "refused");

  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen[0].body, *request.body);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ");  // trailing space kept
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST_F(CurlHttpClientTest, PostWithoutBodyGetsNoContentTypeOfItsOwn) {
  ASSERT_TRUE(client->send(post("/bare")));
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(CurlHttpClientTest, RefusesUnformableRequestsBeforeSendingAnything) {
  struct Case {
    const char* what;
    std::string url_path;
    HttpHeader header;
    std::string method = "POST";
    std::string url_override = "";
  };
  const std::vector<Case> cases = {
      {"line feed in a value", "/x", {"Authorization", "Bearer a\nInjected: 1"}},
      {"carriage return in a value", "/x", {"Authorization", "Bearer a\rb"}},
      {"NUL in a value", "/x", {"Authorization", std::string("Bearer a\0b", 10)}},
      {"separator in a name", "/x", {"Bad Name", "v"}},
      {"empty name", "/x", {"", "v"}},
      {"method that is no token", "/x", {"X-Ok", "v"}, "PO ST"},
      {"not a URL", "", {"X-Ok", "v"}, "POST", "https://exa mple.com:bad/"},
      {"scheme other than http(s)", "", {"X-Ok", "v"}, "POST", "ftp://localhost/x"},
  };
  for (const auto& c : cases) {
    HttpRequest request = post(c.url_path);
    if (!c.url_override.empty()) request.url = c.url_override;
    request.method = c.method;
    request.headers = {c.header};
    auto response = client->send(request);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error(), "builder error") << c.what;
  }
  EXPECT_TRUE(server->take_requests().empty());
}

TEST_F(CurlHttpClientTest, TransportFailuresNameTheUrl) {
  // Nothing listening.
  std::string closed =
      "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/a";
  HttpRequest request = post("/a");
  request.url = closed;
  auto refused = client->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + closed + ")");

  // A server whose certificate the system store does not vouch for.
  CurlHttpClient system_store_only;
  auto untrusted = system_store_only.send(post("/a"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "error sending request for url (" + server->url() + "/a)");
  EXPECT_TRUE(server->take_requests().empty());

  // An answer that breaks off in the middle of its body.
  server->answer("/cut", {200, {}, "partial", {}, true});
  auto cut = client->send(post("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "error sending request for url (" + server->url() + "/cut)");
}

TEST_F(CurlHttpClientTest, StreamsLargeBodiesInChunks) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 7;
  server->answer("/big", {200, {}, "", kSize, false});
  HttpRequest request = post("/big");
  request.method = "GET";
  std::optional<HttpResponseHead> seen_head;
  std::size_t chunks = 0;
  std::size_t offset = 0;
  bool pattern_holds = true;
  auto head = client->stream(
      request, {},
      [&](const HttpResponseHead& h) -> Result<bool> {
        EXPECT_EQ(chunks, 0u);
        seen_head = h;
        return true;
      },
      [&](std::string_view chunk) -> Result<void> {
        ++chunks;
        for (char c : chunk) {
          pattern_holds = pattern_holds && static_cast<unsigned char>(c) == offset % 251;
          ++offset;
        }
        return {};
      });
  ASSERT_TRUE(head) << head.error();
  ASSERT_TRUE(seen_head);
  EXPECT_EQ(seen_head->status, 200);
  EXPECT_EQ(seen_head->content_length, kSize);
  EXPECT_EQ(offset, kSize);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(pattern_holds);
}

TEST_F(CurlHttpClientTest, HandlersStopOrAbortTheTransfer) {
  server->answer("/body", {200, {}, "0123456789", {}, false});
  auto never_chunk = [](std::string_view) -> Result<void> {
    ADD_FAILURE() << "body read after the head handler declined it";
    return {};
  };

  auto stopped = client->stream(
      post("/body"), {}, [](const HttpResponseHead&) -> Result<bool> { return false; },
      never_chunk);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, 200);

  auto refused_head = client->stream(
      post("/body"), {},
      [](const HttpResponseHead&) -> Result<bool> { return Err("HTTP 200 is not wanted"); },
      never_chunk);
  ASSERT_FALSE(refused_head);
  EXPECT_EQ(refused_head.error(), "HTTP 200 is not wanted");

  auto refused_chunk = client->stream(
      post("/body"), {}, [](const HttpResponseHead&) -> Result<bool> { return true; },
      [](std::string_view) -> Result<void> { return Err("disk full"); });
  ASSERT_FALSE(refused_chunk);
  EXPECT_EQ(refused_chunk.error(), "disk full");
}

TEST_F(CurlHttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalHead) {
  server->answer("/old", {302, {{"Location", "/new"}}, "moved", {}, false});
  server->answer("/new", {200, {}, "here", {}, false});
  HttpRequest request = post("/old");
  request.method = "GET";
  int heads = 0;
  auto response = client->stream(
      request, {},
      [&](const HttpResponseHead& head) -> Result<bool> {
        ++heads;
        EXPECT_EQ(head.status, 200);
        return true;
      },
      [](std::string_view) -> Result<void> { return {}; });
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(heads, 1);
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/new");
}

TEST_F(CurlHttpClientTest, EveryRequestUsesAFreshConnection) {
  ASSERT_TRUE(client->send(post("/one")));
  ASSERT_TRUE(client->send(post("/two")));
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].client_port, seen[1].client_port);
}

}  // namespace
}  // namespace tolmo::platform
