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
  hub.listen("other", 9);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub.emit("update_progress", Json{{"n", i}}));
  EXPECT_EQ(recorder.flushes_scheduled, 1);  // one main-loop turn for the whole burst
  hub.flush();

  ASSERT_EQ(recorder.batches.size(), 1u);
  const auto& batch = recorder.batches[0];
  ASSERT_EQ(batch.size(), 6u);
  EXPECT_EQ(batch[0].handler, 7u);
  EXPECT_EQ(batch[0].record, R"({"event":"update_progress","id":)" + std::to_string(first) +
                                 R"(,"payload":{"n":0}})");
  EXPECT_EQ(batch[1].handler, 8u);
  EXPECT_EQ(batch[1].record, R"({"event":"update_progress","id":)" + std::to_string(second) +
                                 R"(,"payload":{"n":0}})");
  EXPECT_NE(batch[4].record.find(R"("n":2)"), std::string::npos);

  // The next emission after a drain schedules a new flush.
  ASSERT_TRUE(hub.emit("update_progress", Json(1)));
  EXPECT_EQ(recorder.flushes_scheduled, 2);
}

TEST(EventHubTest, UnlistenedAndUnheardEventsAreDropped) {
  Recorder recorder;
  EventHub hub([] {}, [&](const std::vector<Delivery>& batch) { recorder.batches.push_back(batch); });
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
  std::vector<Delivery> all;
  EventHub hub([] {}, [&](const std::vector<Delivery>& batch) {
    all.insert(all.end(), batch.begin(), batch.end());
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
  for (const auto& delivery : all) {
    auto payload = Json::parse(delivery.record)["payload"];
    int t = payload[0], i = payload[1];
    ASSERT_EQ(i, next[t]++);
  }
}

}  // namespace
}  // namespace tolmo::bridge
