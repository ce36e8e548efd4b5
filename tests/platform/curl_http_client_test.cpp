// SPDX-License-Identifier: MIT
#include "platform/curl_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fake_budget_clock.h"
#include "test_servers.h"

namespace tolmo::platform {
namespace {

using testing::FakeClock;
using testing::ScriptedServer;

// Runs CurlHttpClient against local servers and checks both sides of each exchange: what the
// caller gets back, and what the server recorded. The fixture gives each test its own TLS server
// with scripted answers and a client that accepts that server's certificate. Tests then go through
// send, which collects the body, or stream, which hands the head and then the chunks to handlers
// that can refuse either. Later tests build clients of their own with a transfer budget on a fake
// clock, and end transfers through stop tokens.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The server must be running first, because the client is given its certificate file; without
    // that file TLS to it fails, as a later test shows.
    client = std::make_unique<CurlHttpClient>(CurlHttpClient::Options{server->ca_file()});
  }

  // Leaves headers and body unset, so whatever else the server sees was added by the client. Tests
  // that want a GET overwrite the method.
  HttpRequest post(const std::string& path) {
    HttpRequest request;
    request.method = "POST";
    request.url = server->url() + path;
    return request;
  }

  // Declared before the client so that it is destroyed after it.
  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<CurlHttpClient> client;
};

TEST_F(CurlHttpClientTest, SendsExactlyTheGivenRequestAndReadsAnyStatus) {
  // The fields of an answer are status, headers, body, the size of a generated body, and whether
  // to break off within the body. A sixth, used further down, makes the body endless.
  server->answer("/echo",
                 {401, {{"Content-Type", "text/plain"}, {"ETag", "\"v1\""}}, "refused", {}, false});
  HttpRequest request = post("/echo");
  request.headers = {
      {"Authorization", "Bearer "}, {"Content-Type", "application/json"}, {"X-Tabbed", "a\tb"}};
  request.body = R"({"email":"ä@x","password":"\"q\""})";

  auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 401);
  EXPECT_EQ(response->head.content_length, 7u);
  // Asked for in lower case though the server sent "ETag": header lookup ignores case.
  EXPECT_EQ(response->head.header("etag"), "\"v1\"");
  EXPECT_EQ(response->head.header("content-type"), "text/plain");
  EXPECT_FALSE(response->head.header("last-modified"));
  EXPECT_EQ(response->body, "refused");

  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen[0].body, *request.body);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ");  // trailing space kept
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Tabbed"), "a\tb");  // the one control a value may hold
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  // libcurl can add an Expect: 100-continue header to a POST by itself; the request must go out
  // without it.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

// Left alone, libcurl labels a POST as application/x-www-form-urlencoded, which would describe a
// body that is not there.
TEST_F(CurlHttpClientTest, PostWithoutBodyGetsNoContentTypeOfItsOwn) {
  ASSERT_TRUE(client->send(post("/bare")));
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(CurlHttpClientTest, RefusesUnformableRequestsBeforeSendingAnything) {
  // One header for each case, with defaults that are valid. An empty url_override keeps the
  // server's own URL, so that a request which slipped through would be recorded there.
  struct Case {
    const char* what;
    std::string url_path;
    HttpHeader header;
    std::string method = "POST";
    std::string url_override = "";
  };
  // Each case has one flaw: those with a bad method or URL carry the valid header X-Ok. The NUL
  // case gives its length, 10, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"line feed in a value", "/x", {"Authorization", "Bearer a\nInjected: 1"}},
      {"carriage return in a value", "/x", {"Authorization", "Bearer a\rb"}},
      {"NUL in a value", "/x", {"Authorization", std::string("Bearer a\0b", 10)}},
      {"escape in a value", "/x", {"Authorization", "Bearer a\x1B[2Jb"}},
      {"DEL in a value", "/x", {"Authorization", "Bearer a\x7F"}},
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
  // Looked at once after the loop, so it covers all the cases together.
  EXPECT_TRUE(server->take_requests().empty());
}

TEST_F(CurlHttpClientTest, TransportFailuresNameTheUrl) {
  // Nothing listening.
  std::string closed =
      "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/a";
  // The port was just found unused, so the connection is refused before TLS or HTTP begins.
  HttpRequest request = post("/a");
  request.url = closed;
  auto refused = client->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + closed + ")");

  // A server whose certificate the system store does not vouch for.
  CurlHttpClient system_store_only;
  // The TLS handshake fails before the request is written, which is why the server has recorded
  // nothing below.
  auto untrusted = system_store_only.send(post("/a"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "error sending request for url (" + server->url() + "/a)");
  EXPECT_TRUE(server->take_requests().empty());

  // An answer that breaks off in the middle of its body.
  server->answer("/cut", {200, {}, "partial", {}, true});
  // The head and part of the body do arrive here, yet send returns an error and not the shortened
  // body.
  auto cut = client->send(post("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "error sending request for url (" + server->url() + "/cut)");
}

TEST_F(CurlHttpClientTest, StreamsLargeBodiesInChunks) {
  // The 7 odd bytes keep the size off a round chunk boundary, so a short last piece must be
  // delivered too.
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
        // No chunk may come before the head has been accepted.
        EXPECT_EQ(chunks, 0u);
        seen_head = h;
        return true;
      },
      [&](std::string_view chunk) -> Result<void> {
        ++chunks;
        for (char c : chunk) {
          // Byte i of the generated body is i % 251. As 251 is prime, a lost or repeated block of
          // a power of two shows up: 16384 % 251 = 69, so the bytes after it would be off by 69.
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
  // More than one call shows that the body was not gathered whole before it was handed over.
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(pattern_holds);
}

TEST_F(CurlHttpClientTest, HandlersStopOrAbortTheTransfer) {
  server->answer("/body", {200, {}, "0123456789", {}, false});
  auto never_chunk = [](std::string_view) -> Result<void> {
    ADD_FAILURE() << "body read after the head handler declined it";
    return {};
  };

  // Returning false is a normal way to finish: the result is a success that holds the head, and
  // the body is left unread.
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
  // A handler's own error comes back word for word, without the "error sending request" text that
  // transport failures get.
  EXPECT_EQ(refused_head.error(), "HTTP 200 is not wanted");

  auto refused_chunk = client->stream(
      post("/body"), {}, [](const HttpResponseHead&) -> Result<bool> { return true; },
      [](std::string_view) -> Result<void> { return Err("disk full"); });
  ASSERT_FALSE(refused_chunk);
  EXPECT_EQ(refused_chunk.error(), "disk full");
}

TEST_F(CurlHttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalHead) {
  // libcurl follows any 3xx that names a place to go.
  for (int status : {301, 302, 303, 307, 308, 300}) {
    SCOPED_TRACE(status);
    // Both paths are scripted anew for each status; only the status of the first answer changes.
    server->answer("/old", {status, {{"Location", "/new"}}, "moved", {}, false});
    server->answer("/new", {200, {}, "here", {}, false});
    HttpRequest request = post("/old");
    request.method = "GET";
    std::vector<std::string> seen_events;
    auto response = client->stream(
        request, {},
        [&](const HttpResponseHead& head) -> Result<bool> {
          seen_events.push_back("head " + std::to_string(head.status));
          return true;
        },
        [&](std::string_view chunk) -> Result<void> {
          seen_events.push_back("body " + std::string(chunk));
          return {};
        });
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    // Neither the redirect's own head nor its body "moved" may reach the handlers, or a caller
    // would store the wrong bytes.
    EXPECT_EQ(seen_events, (std::vector<std::string>{"head 200", "body here"}));
    auto seen = server->take_requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/new");
  }
}

// A redirect status alone is not enough to be followed: with an empty, blank or absent Location
// the answer is passed on with its head and body.
TEST_F(CurlHttpClientTest, ThreeHundredsThatAreNotFollowedAreTheFinalAnswer) {
  struct Case {
    const char* what;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const Case cases[] = {
      {"empty Location with a body", 302, {{"Location", ""}}, "server bytes"},
      {"blank Location", 307, {{"Location", "   "}}, "x"},
      {"empty Location, no body", 301, {{"Location", ""}}, ""},
      {"no Location", 303, {}, "see other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->answer("/r", {c.status, c.headers, c.body, {}, false});
    HttpRequest request = post("/r");
    request.method = "GET";
    // The body handler exists only once the head has been taken.
    std::vector<std::string> seen_events;
    auto head = client->stream(
        request, {},
        [&](const HttpResponseHead& h) -> Result<std::optional<HttpClient::ChunkHandler>> {
          seen_events.push_back("head " + std::to_string(h.status));
          return HttpClient::ChunkHandler([&](std::string_view chunk) -> Result<void> {
            // Joins the chunks into one entry, so the result does not depend on how the body was
            // split: "server " and "bytes" would still give "body server bytes".
            if (seen_events.back().starts_with("head")) seen_events.push_back("body ");
            seen_events.back().append(chunk);
            return {};
          });
        });
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, c.status);
    std::vector<std::string> expected = {"head " + std::to_string(c.status)};
    // With an empty body the chunk handler is not called, and the head stays the only event.
    if (!c.body.empty()) expected.push_back("body " + c.body);
    EXPECT_EQ(seen_events, expected);

    // Refusing that head fails the request with the refusal, for the
    // archive download its HTTP status text.
    auto refused = client->stream(
        request, {},
        [](const HttpResponseHead& h) -> Result<std::optional<HttpClient::ChunkHandler>> {
          return Err("HTTP " + std::to_string(h.status));
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "HTTP " + std::to_string(c.status));
    // One request for each of the two calls: nothing was followed, whether the head was taken or
    // refused.
    EXPECT_EQ(server->take_requests().size(), 2u);
  }
}

TEST_F(CurlHttpClientTest, RedirectsNeverLeaveTls) {
  auto started = ScriptedServer::start(ScriptedServer::Scheme::Plain);
  ASSERT_TRUE(started) << started.error();
  ScriptedServer& plain = **started;
  // An absolute http URL, so each redirect to it leaves TLS. The plain server records visits,
  // which shows whether the step down was really made.
  const std::string landing = plain.url() + "/landing";
  plain.answer("/landing", {200, {}, "clear text", {}, false});
  plain.answer("/up", {302, {{"Location", server->url() + "/down"}}, "", {}, false});
  server->answer("/down", {302, {{"Location", landing}}, "", {}, false});
  server->answer("/hop", {302, {{"Location", "/down-308"}}, "", {}, false});
  server->answer("/down-308", {308, {{"Location", landing}}, "", {}, false});
  server->answer("/down-307", {307, {{"Location", landing}}, "", {}, false});

  struct Case {
    const char* what;
    std::string url;
    std::string method;
    std::vector<std::string> plain_paths;  // what the plain server may see
  };
  // The last case starts on the plain server, so its first request, /up, is expected there;
  // /landing is expected in none of them.
  const Case cases[] = {
      {"302 from https", server->url() + "/down", "GET", {}},
      {"307 would resend the POST body", server->url() + "/down-307", "POST", {}},
      {"https, https, then http", server->url() + "/hop", "GET", {}},
      {"http, https, then http", plain.url() + "/up", "GET", {"/up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    if (c.method == "POST") request.body = R"({"password":"secret"})";
    auto response = client->send(request);
    ASSERT_FALSE(response) << response->body;
    // The error names the URL the caller asked for, not the hop at which the redirect was refused.
    EXPECT_EQ(response.error(), redirected_to_http_text(c.url));
    std::vector<std::string> paths;
    // Taking the requests also empties the server's record, so each case sees only its own.
    for (const auto& seen : plain.take_requests()) paths.push_back(seen.path);
    EXPECT_EQ(paths, c.plain_paths);
  }

  // Plain http may still move up to https, and stay on plain http (the
  // development services).
  server->answer("/secure", {200, {}, "over tls", {}, false});
  plain.answer("/to-tls", {302, {{"Location", server->url() + "/secure"}}, "", {}, false});
  plain.answer("/moved", {301, {{"Location", "/landing"}}, "", {}, false});
  // The opposite directions: /to-tls goes from http to https, /moved stays on http through a
  // relative Location.
  for (auto [path, body] : {std::pair{"/to-tls", "over tls"}, std::pair{"/moved", "clear text"}}) {
    HttpRequest request;
    request.url = plain.url() + path;
    auto response = client->send(request);
    ASSERT_TRUE(response) << path << ": " << response.error();
    EXPECT_EQ(response->body, body);
  }
}

TEST_F(CurlHttpClientTest, EveryRequestUsesAFreshConnection) {
  ASSERT_TRUE(client->send(post("/one")));
  ASSERT_TRUE(client->send(post("/two")));
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 2u);
  // A reused connection would show the same client port twice.
  EXPECT_NE(seen[0].client_port, seen[1].client_port);
}

}  // namespace
}  // namespace tolmo::platform

namespace tolmo::platform {
namespace {

Result<void> ignore_chunk(std::string_view) { return {}; }
// Accepts any head, so that the tests below get on to the body.
Result<bool> take_body(const HttpResponseHead&) { return true; }

// Bodies received through a budgeted client draw from its budget: two
// transfers at once take, on the budget's clock, the time of both bodies at
// the one rate, and reach their handlers in the budget's pieces. One of them
// can be stopped (and never is), so each of the client's two ways of running
// a transfer is seen to end it whole.
TEST_F(CurlHttpClientTest, BudgetedTransfersShareOneRate) {
  constexpr std::size_t kSize = 2'000'000;
  server->answer("/big", {200, {}, "", kSize, false});
  FakeClock clock;
  TransferBudget budget(clock);
  budget.set_rate(1'000'000);
  // The client holds a pointer to the budget, and the budget uses the clock; declared in this
  // order, each outlives its user.
  CurlHttpClient paced({server->ca_file(), &budget});
  std::stop_source never_stopped;
  // Runs on two threads at once. Request and counters are local to each call; the client, its
  // budget and the clock are what the threads share.
  auto fetch = [&](std::stop_token stop) {
    HttpRequest request;
    request.url = server->url() + "/big";
    request.stop = stop;
    std::size_t received = 0;
    std::size_t largest = 0;
    auto head = paced.stream(request, {}, take_body, [&](std::string_view chunk) -> Result<void> {
      received += chunk.size();
      largest = std::max(largest, chunk.size());
      return {};
    });
    EXPECT_TRUE(head) << head.error();
    EXPECT_EQ(received, kSize);
    EXPECT_LE(largest, budget.piece_bytes());
  };
  // A token counts as stoppable only while a stop source exists, so never_stopped must live until
  // both threads are joined. The default token of the second thread can never be stopped.
  std::thread first(fetch, never_stopped.get_token());
  std::thread second(fetch, std::stop_token());
  first.join();
  second.join();
  // Two bodies of 2,000,000 bytes at 1,000,000 bytes a second take 4 seconds in sum. Had each
  // transfer the full rate to itself, it would be about 2. The seconds pass on the fake clock.
  EXPECT_NEAR(clock.seconds(), 4.0, 0.1);
}

// A listening socket that takes connections and never answers.
class SilentHost {
 public:
  // Binds to port 0, so the system picks a free port, and reads the choice back with getsockname.
  // Once listen has succeeded a client can connect, even before accept is called.
  SilentHost() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(m_listener, 4), 0);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~SilentHost() {
    // Stays -1 when no connection was ever accepted.
    if (m_connection >= 0) close(m_connection);
    close(m_listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

  // Waits for the client's request to have arrived.
  void take_request() {
    m_connection = accept(m_listener, nullptr, nullptr);
    ASSERT_GE(m_connection, 0);
    std::string seen;
    char buffer[4096];
    // A request head ends with an empty line and may arrive in several pieces, so it is gathered
    // until that line shows up.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(m_connection, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0);
      seen.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // True once the client has closed the connection.
  bool sees_connection_end() {
    char byte;
    // recv returns 0 once the peer has closed in order. It blocks until then, and take_request
    // must have read the request first, or a leftover byte would count as no end.
    return recv(m_connection, &byte, 1, 0) == 0;
  }

 private:
  int m_listener = -1;
  int m_connection = -1;
  int m_port = 0;
};

// A stop request ends the transfer wherever it waits: on a host that sends
// nothing, or on the budget. The hang guard of each wait is generous; the
// stop itself is immediate.
TEST_F(CurlHttpClientTest, AStopRequestEndsTheTransferWhereverItWaits) {
  constexpr auto kHangGuard = std::chrono::seconds(20);
  {
    SilentHost host;
    CurlHttpClient plain;
    std::stop_source stop;
    HttpRequest request;
    request.url = host.url();
    request.stop = stop.get_token();
    // Runs on a thread of its own, because stream returns only when the transfer is over and this
    // thread has to ask for the stop.
    auto outcome = std::async(std::launch::async,
                              [&] { return plain.stream(request, {}, take_body, ignore_chunk); });
    // Waits until the request is out, so the stop meets a transfer that is waiting for an answer
    // and not one yet to start.
    host.take_request();
    stop.request_stop();
    ASSERT_EQ(outcome.wait_for(kHangGuard), std::future_status::ready) << "silent host";
    auto head = outcome.get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), kTransferStoppedText);
    EXPECT_TRUE(host.sees_connection_end());
  }
  {
    server->answer("/endless", {200, {}, "", {}, false, true});
    // Time stands still on this clock, so after the first piece the budget has nothing more to
    // give and the transfer must wait on it.
    FakeClock frozen(FakeClock::Mode::Frozen);
    TransferBudget budget(frozen);
    budget.set_rate(1000);
    CurlHttpClient paced({server->ca_file(), &budget});
    std::stop_source stop;
    HttpRequest request;
    request.url = server->url() + "/endless";
    request.stop = stop.get_token();
    std::promise<void> first_piece;
    std::size_t received = 0;
    auto outcome = std::async(std::launch::async, [&] {
      return paced.stream(request, {}, take_body, [&](std::string_view chunk) -> Result<void> {
        // A promise may be fulfilled only once; a second set_value would throw.
        if (received == 0) first_piece.set_value();
        received += chunk.size();
        return {};
      });
    });
    first_piece.get_future().wait();  // the next piece waits on the frozen budget
    stop.request_stop();
    ASSERT_EQ(outcome.wait_for(kHangGuard), std::future_status::ready) << "budget";
    auto head = outcome.get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), kTransferStoppedText);
    // Exactly one piece at this rate: no further chunk was delivered while waiting or after the
    // stop. Reading the counter is in order here because outcome.get() has waited for the other
    // thread.
    EXPECT_EQ(received, 1024u);
  }
  {
    // Stopped before it starts: nothing is sent.
    (void)server->take_requests();
    std::stop_source stop;
    // The request comes before stream is called, so the client has to look at the token before it
    // connects.
    stop.request_stop();
    HttpRequest request;
    request.url = server->url() + "/never";
    request.stop = stop.get_token();
    auto head = client->stream(request, {}, take_body, ignore_chunk);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), kTransferStoppedText);
    EXPECT_TRUE(server->take_requests().empty());
  }
}

}  // namespace
}  // namespace tolmo::platform
