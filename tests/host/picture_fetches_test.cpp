// SPDX-License-Identifier: MIT
#include "host/picture_fetches.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/curl_http_client.h"
#include "real_pictures.h"
#include "test_servers.h"

namespace tolmo::host {
namespace {

using testing::ScriptedServer;

// The fetches' outcomes by address, as they come in.
struct Outcomes {
  // Guards by_url, which the callbacks fill from the fetches' threads while the test reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Result<Picture>> by_url;

  // The callback keeps a plain pointer to this object, so the Outcomes must outlive the fetches.
  // The tests declare it before the PictureFetches, which is therefore destroyed first.
  PictureFetches::Done record(const std::string& url) {
    return [this, url](Result<Picture> picture) {
      std::lock_guard lock(mutex);
      // emplace keeps the first outcome of an address and drops a second, so a test that counts
      // outcomes needs a different address for each fetch.
      by_url.emplace(url, std::move(picture));
      changed.notify_all();
    };
  }
  // Waits (at most a minute) until `test` holds; whether it does.
  template <class Test>
  bool wait_until(Test test) {
    std::unique_lock lock(mutex);
    // The test is tried before the first wait, so an outcome that came in earlier is not missed,
    // and it runs with the mutex held, so it must not lock it again.
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return test(by_url); });
  }
};

class PictureFetchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  std::unique_ptr<PictureFetches> fetches(PictureFetches::Options options = {}) {
    // The fetches own their client, so it lives as long as the threads that use it.
    return std::make_unique<PictureFetches>(
        std::make_unique<platform::CurlHttpClient>(
            platform::CurlHttpClient::Options{server->ca_file()}),
        options);
  }

  void serve(const std::string& path, const std::string& bytes) {
    auto file = files.path() / ("file" + std::to_string(++served));
    std::ofstream(file, std::ios::binary) << bytes;
    server->answer_file(path, file.string());
  }

  testing::TempDir files;
  int served = 0;
  std::unique_ptr<ScriptedServer> server;
};

TEST_F(PictureFetchesTest, PassesOnEachPictureFittedToTheView) {
  serve("/banner.gif", real_pictures::animated_gif(1000, 600, {{250, 0, 0}, {0, 0, 250}}));
  Outcomes outcomes;
  const std::string url = server->url() + "/banner.gif";
  auto pictures = fetches();
  // At a view width of 800 the 1000 x 600 picture is scaled to 800 x 480, then cropped to a height
  // of 320, two fifths of the width.
  pictures->fetch(url, PictureFit{.width = 800}, outcomes.record(url));
  ASSERT_TRUE(outcomes.wait_until([](auto& by_url) { return !by_url.empty(); }));
  // Read without the lock, which is fine once the only fetch has reported: no callback is left to
  // change the map.
  const auto& picture = outcomes.by_url.at(url);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->media_type, "image/jpeg");
  auto decoded = real_pictures::decode(picture->bytes);
  EXPECT_EQ(decoded.width, 800);
  EXPECT_EQ(decoded.height, 320);
  EXPECT_TRUE(decoded.still);
}

TEST_F(PictureFetchesTest, PicturesThatDripDoNotKeepTheOthersWaiting) {
  const std::string picture = real_pictures::solid("png", 64, 64, {10, 20, 30});
  // Eight pictures first that send a byte every 10 s (and would go on past
  // the test's end), then 42 that come at once.
  ScriptedServer::Answer drip{200, {}, real_pictures::gif_start(), {}, false, false, 10'000};
  // The drips are asked for first, so that they are already under way when the quick pictures join
  // them.
  for (int i = 0; i < 8; ++i) server->answer("/drip" + std::to_string(i) + ".png", drip);
  serve("/quick.png", picture);
  Outcomes outcomes;
  {
    PictureFetches::Options options;
    // Both limits are longer than the minute that wait_until allows, so no drip is cut off by a
    // limit while the quick pictures are awaited.
    options.limits.time_limit = std::chrono::minutes(5);
    options.limits.stall_seconds = 300;
    auto pictures = fetches(options);
    for (int i = 0; i < 8; ++i) {
      std::string url = server->url() + "/drip" + std::to_string(i) + ".png";
      pictures->fetch(url, {}, outcomes.record(url));
    }
    for (int i = 0; i < 42; ++i) {
      // The number in the query makes 42 addresses of one served file, as the outcomes are kept by
      // address.
      std::string url = server->url() + "/quick.png?" + std::to_string(i);
      pictures->fetch(url, {}, outcomes.record(url));
    }
    // This expects rather than asserts, so that a failure still goes on to the server's reset
    // below, without which the drips would hold up the end of the block. The wait accepts more
    // than 42, and the exact count is checked next.
    EXPECT_TRUE(outcomes.wait_until([](auto& by_url) { return by_url.size() >= 42; }));
    {
      // Drips may still report while the map is read. The lock has to be released before the block
      // ends, since their callbacks need it to finish.
      std::lock_guard lock(outcomes.mutex);
      EXPECT_EQ(outcomes.by_url.size(), 42u) << "no drip has ended";
      for (const auto& [url, outcome] : outcomes.by_url) {
        EXPECT_NE(url.find("/quick.png"), std::string::npos) << url;
        EXPECT_TRUE(outcome) << url << ": " << outcome.error();
      }
    }
    // The drips end with the server; the fetches' threads with them.
    server.reset();
  }
  // The fetches are destroyed by now, and 8 + 42 = 50 outcomes show that the interrupted drips
  // reported as well.
  EXPECT_EQ(outcomes.by_url.size(), 50u);
}

}  // namespace
}  // namespace tolmo::host
