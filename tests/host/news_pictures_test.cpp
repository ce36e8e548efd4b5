// SPDX-License-Identifier: MIT
#include "host/news_pictures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "picture_test_files.h"
#include "platform/curl_http_client.h"
#include "real_pictures.h"
#include "test_servers.h"

namespace tolmo::host {
namespace {

using testing::ScriptedServer;

// Each test gets its own local HTTPS server and a client given that server's CA file, so fetches
// pass the https rule without leaving the machine. Members are destroyed in reverse order, so the
// client goes first and the directory of served files last, after the server that was given their
// paths.
class NewsPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the server
    // without checking it.
    server = std::move(*started);
    http = std::make_unique<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server->ca_file()});
  }

  // Serves `bytes` at `path` as the server's answer.
  void serve(const std::string& path, const std::string& bytes) {
    // The counter gives each call a file of its own (file1, file2 and so on), so the slashes and
    // extension of the URL path never reach the file system.
    auto file = files.path() / ("file" + std::to_string(++served));
    // The stream is a temporary that closes at the end of this statement, so the bytes are all on
    // disk before the server is told of the file.
    std::ofstream(file, std::ios::binary) << bytes;
    server->answer_file(path, file.string());
  }

  testing::TempDir files;
  int served = 0;
  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<platform::CurlHttpClient> http;
};

TEST_F(NewsPicturesTest, FetchesAPictureWithinItsBoundsAndTypesItByItsBytes) {
  // The 5000 bytes after the header show that the whole body is returned, not just the part that
  // decides type and size.
  const std::string jpeg = picture_files::jpeg(1920, 1080) + std::string(5000, '\x11');
  serve("/hero.png", jpeg);  // named and labelled PNG, yet a JPEG
  auto picture = fetch_news_picture(*http, server->url() + "/hero.png");
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->media_type, "image/jpeg");
  EXPECT_EQ(picture->bytes, jpeg);
  auto seen = server->take_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
}

TEST_F(NewsPicturesTest, RefusesPicturesBeyondTheirBounds) {
  // The pictures below are measured against 10,000 bytes and 1,000,000 pixels. A picture that
  // exactly meets a limit passes, and one past it is refused.
  const PictureLimits limits{.max_bytes = 10'000, .max_pixels = 1000 * 1000};
  const std::string url = server->url();
  serve("/huge.png", picture_files::png(16000, 16000));
  // The second pair of numbers is the size that counts here: 1001 x 1000 is 1,001,000 pixels, 1000
  // over the limit, though the first pair is a single pixel.
  serve("/wide.gif", picture_files::gif(1, 1, 1001, 1000));
  // The PNG made here takes 57 bytes, so the padding brings it to exactly 10,000, and its 1000 x
  // 1000 pixels are exactly the limit too. The next picture has one padding byte more, 10,001 in
  // all, and is refused.
  serve("/just.png", picture_files::png(1000, 1000) + std::string(10'000 - 57, '\0'));
  serve("/long.png", picture_files::png(10, 10) + std::string(10'000 - 56, '\0'));
  serve("/page.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>");
  // Twenty bytes of a PNG hold the signature (8), the first chunk's length and type (8) and the
  // width (4), so the body ends before the height is known.
  serve("/short.png", picture_files::png(10, 10).substr(0, 20));
  server->answer("/gone.png", {404, {}, "not here", {}, false});

  const std::pair<const char*, std::string> refused[] = {
      {"/huge.png",
       "the picture at " + url + "/huge.png has 16000 x 16000 pixels, more than 1000000"},
      {"/wide.gif",
       "the picture at " + url + "/wide.gif has 1001 x 1000 pixels, more than 1000000"},
      {"/long.png", "the picture at " + url + "/long.png has more than 10000 bytes"},
      {"/page.svg", "not a PNG, JPEG, GIF or WebP picture"},
      {"/short.png",
       "the picture at " + url + "/short.png is not a PNG, JPEG, GIF or WebP picture"},
      {"/gone.png", "HTTP 404 Not Found fetching " + url + "/gone.png"},
  };
  // Messages are compared whole, since they differ by the ground of refusal: the SVG's has no
  // address in it, while that of the PNG cut short does.
  for (const auto& [path, text] : refused) {
    SCOPED_TRACE(path);
    auto picture = fetch_news_picture(*http, url + path, limits);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), text);
  }
  auto at_the_bounds = fetch_news_picture(*http, url + "/just.png", limits);
  ASSERT_TRUE(at_the_bounds) << at_the_bounds.error();
  EXPECT_EQ(at_the_bounds->bytes.size(), 10'000u);
}

TEST_F(NewsPicturesTest, TheTimeLimitHoldsWhileNothingArrives) {
  // A byte at once, the next a minute later: nothing arrives past the limit.
  server->answer("/slow.gif", {200, {}, real_pictures::gif_start(), {}, false, false, 60'000});
  const std::string url = server->url() + "/slow.gif";
  // The stall limit is set far above the time limit, so that only the time limit can end this
  // fetch after 1 s.
  const PictureLimits limits{.time_limit = std::chrono::seconds(1), .stall_seconds = 120};
  // The fetch runs on its own thread so that the test can give up on it instead of hanging with
  // it.
  auto fetched =
      std::async(std::launch::async, [&] { return fetch_news_picture(*http, url, limits); });
  // Twenty seconds leaves room for a slow machine but is well under the minute before the next
  // byte, so a fetch that looks at the clock only when data arrives fails here.
  bool ended = fetched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server.reset();  // lets a fetch that is still waiting end
  // This check comes after the server is gone because returning destroys the future, and a future
  // from std::async waits for its thread.
  ASSERT_TRUE(ended) << "the fetch went on past its time limit";
  auto picture = fetched.get();
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), "the picture at " + url + " took longer than 1 s");
}

TEST_F(NewsPicturesTest, NothingGoesOutOverPlainHttp) {
  auto started = ScriptedServer::start(ScriptedServer::Scheme::Plain);
  ASSERT_TRUE(started) << started.error();
  ScriptedServer& plain = **started;
  // The plain server would answer with 200, so the empty request list at the end means that it was
  // not asked, not that it could not answer.
  plain.answer("/tracker.png", {200, {}, "", {}, false});
  server->answer("/moved.png", {302, {{"Location", plain.url() + "/tracker.png"}}, "", {}, false});

  // The scheme is what decides: plain http to a server that is up, http in capitals, another
  // scheme, and an address with no scheme at all get the same refusal.
  for (const std::string& url :
       {plain.url() + "/tracker.png", std::string("HTTP://localhost:1/x.png"),
        std::string("ftp://localhost/x.png"), std::string("/x.png")}) {
    auto picture = fetch_news_picture(*http, url);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), "news pictures are fetched over https only: " + url);
  }
  // The first address is https and passes the check above, so this refusal comes from the
  // redirect's target and has a text of its own, naming the address first asked for.
  auto redirected = fetch_news_picture(*http, server->url() + "/moved.png");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), platform::redirected_to_http_text(server->url() + "/moved.png"));
  EXPECT_TRUE(plain.take_requests().empty());
}

TEST(NewsPictureSourceTest, ReadsTheAddressFromThePagesRequest) {
  // The query is split before it is decoded: in the first case %26 turns into an "&" inside the
  // address and does not end it. A fragment is dropped, and an empty url parameter gives an empty
  // string, whereas a missing one gives no value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tolmo://localhost/news-picture?url=https%3A%2F%2Fnews.example%2Fa%20b.png%3Fx%3D1%26y%3D2",
       "https://news.example/a b.png?x=1&y=2"},
      {"tolmo://localhost/news-picture?v=2&url=https%3A%2F%2Fa.example%2F1.png#top",
       "https://a.example/1.png"},
      {"tolmo://localhost/news-picture?url=", ""},
      {"tolmo://localhost/news-picture", std::nullopt},
      {"tolmo://localhost/news-picture?src=https%3A%2F%2Fa.example%2F1.png", std::nullopt},
  };
  for (const auto& [uri, source] : cases) {
    EXPECT_EQ(news_picture_source(uri), source) << uri;
  }
}

}  // namespace
}  // namespace tolmo::host
