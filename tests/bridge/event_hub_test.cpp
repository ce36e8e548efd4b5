// SPDX-License-Identifier: MIT
#include "bridge/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolmo::bridge {
namespace {

struct Recorder {
  int flushes_scheduled = 0;
  std::vector<std::vector<Delivery>> batches;
};

TEST(EventHubTest, DeliversEveryQueuedEventInOneBatchInEmissionOrder) {
  Recorder recorder;
  EventHub hub([&] { ++recorder.flushes_scheduled; },
               [&](const std::vector<Delivery>& batch) { recorder.batches.push_back(batch); });
  std::uint32_t first = hub.listen("update_progress", 7);
  std::uint32_t second = hub.listen("update_progress", 8);
  std::uint32_t other = hub.listen("other", 9);

  ASSERT_TRUE(hub.emit("update_progress", Json{{"n", 0}, {"message", "v1 \u2026"}}));
  ASSERT_TRUE(hub.emit("update_progress", Json{{"n", 1}}));
  ASSERT_TRUE(hub.emit("other", Json(true)));
  ASSERT_TRUE(hub.emit("update_progress", Json{{"n", 2}}));
  EXPECT_EQ(recorder.flushes_scheduled, 1);  // one main-loop turn for the whole burst
  hub.flush();

  ASSERT_EQ(recorder.batches.size(), 1u);
  const auto& batch = recorder.batches[0];
  ASSERT_EQ(batch.size(), 3u);  // runs of one name, in emission order
  EXPECT_EQ(batch[0].event, "update_progress");
  ASSERT_EQ(batch[0].listeners.size(), 2u);
  EXPECT_EQ(batch[0].listeners[0].handler, 7u);
  EXPECT_EQ(batch[0].listeners[0].id, first);
  EXPECT_EQ(batch[0].listeners[1].id, second);
  // Payloads are ASCII JSON; the value is unchanged.
  EXPECT_EQ(batch[0].payloads,
            (std::vector<std::string>{R"({"n":0,"message":"v1 \u2026"})", R"({"n":1})"}));
  EXPECT_EQ(batch[1].event, "other");
  EXPECT_EQ(batch[1].listeners[0].id, other);
  EXPECT_EQ(batch[2].payloads, std::vector<std::string>{R"({"n":2})"});

  // The next emission after a drain schedules a new flush.
  ASSERT_TRUE(hub.emit("update_progress", Json(1)));
  EXPECT_EQ(recorder.flushes_scheduled, 2);
}

TEST(EventHubTest, UnlistenedAndUnheardEventsAreDropped) {
  Recorder recorder;
  EventHub hub([] {},
               [&](const std::vector<Delivery>& batch) { recorder.batches.push_back(batch); });
  ASSERT_TRUE(hub.emit("update_progress", Json(1)));
  hub.flush();
  std::uint32_t id = hub.listen("update_progress", 1);
  hub.flush();  // the earlier event is not kept for a later listener
  EXPECT_TRUE(recorder.batches.empty());
  hub.unlisten("update_progress", id);
  ASSERT_TRUE(hub.emit("update_progress", Json(2)));
  hub.flush();
  EXPECT_TRUE(recorder.batches.empty());
}

TEST(EventHubTest, RefusesInvalidEventNames) {
  EventHub hub([] {}, [](const std::vector<Delivery>&) {});
  for (const char* name : {"", "update progress", "a.b", "ü"}) {
    EXPECT_FALSE(hub.emit(name, Json(nullptr))) << name;
  }
  for (const char* name : {"update_progress", "a-b/c:d_E9"}) {
    EXPECT_TRUE(hub.emit(name, Json(nullptr))) << name;
  }
}

TEST(EventHubTest, KeepsPerThreadOrderUnderConcurrentEmitters) {
  std::vector<std::string> all;
  EventHub hub([] {},
               [&](const std::vector<Delivery>& batch) {
                 for (const auto& run : batch)
                   all.insert(all.end(), run.payloads.begin(), run.payloads.end());
               });
  hub.listen("e", 1);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) (void)hub.emit("e", Json{t, i});
    });
  }
  for (int k = 0; k < 50; ++k) hub.flush();  // flushing while emitters run
  for (auto& thread : threads) thread.join();
  hub.flush();
  ASSERT_EQ(all.size(), 4u * kPerThread);
  std::vector<int> next(4, 0);
  for (const auto& payload : all) {
    auto value = Json::parse(payload);
    int t = value[0], i = value[1];
    ASSERT_EQ(i, next[t]++);
  }
}

}  // namespace
}  // namespace tolmo::bridge
