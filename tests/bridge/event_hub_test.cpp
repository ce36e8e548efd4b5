// SPDX-License-Identifier: MIT
#include "bridge/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolmo::bridge {
namespace {

// A receiver that keeps every slice and holds its `taken` until told, as
// the page does while it runs its listeners.
struct Receiver {
  int flushes_scheduled = 0;
  std::vector<std::vector<Delivery>> slices;
  std::vector<EventHub::SliceTaken> held;

  EventHub::ScheduleFlush schedule() {
    return [this] { ++flushes_scheduled; };
  }
  EventHub::Deliver deliver() {
    return [this](const std::vector<Delivery>& slice, EventHub::SliceTaken taken) {
      slices.push_back(slice);
      held.push_back(std::move(taken));
    };
  }
  void take_last() { held.back()(); }

  // "event:handler:payload" per listener call, in the order the page makes them.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& slice : slices) {
      for (const auto& run : slice) {
        for (const auto& payload : run.payloads) {
          for (const auto& listener : run.listeners) {
            out.push_back(run.event + ":" + std::to_string(listener.handler) + ":" + payload);
          }
        }
      }
    }
    return out;
  }
};

TEST(EventHubTest, DeliversInBoundedSlicesOneAtATimeInEmissionOrder) {
  Receiver receiver;
  EventHub hub(receiver.schedule(), receiver.deliver(), {.events = 3, .payload_bytes = 1 << 20});
  std::uint32_t first = hub.listen("update_progress", 7);
  hub.listen("update_progress", 8);
  hub.listen("other", 9);

  ASSERT_TRUE(hub.emit("update_progress", Json{{"n", 0}, {"message", "v1 \u2026"}}));
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(n == 3 ? hub.emit("other", Json(n)) : hub.emit("update_progress", Json(n)));
  }
  EXPECT_EQ(receiver.flushes_scheduled, 1);  // one main-loop turn for the whole burst

  ASSERT_TRUE(hub.flush());
  ASSERT_EQ(receiver.slices.size(), 1u);
  const auto& slice = receiver.slices[0];
  ASSERT_EQ(slice.size(), 1u);  // one run: three events of one name, same listeners
  EXPECT_EQ(slice[0].event, "update_progress");
  ASSERT_EQ(slice[0].listeners.size(), 2u);
  EXPECT_EQ(slice[0].listeners[0].handler, 7u);
  EXPECT_EQ(slice[0].listeners[0].id, first);
  // Payloads are ASCII JSON; the value is unchanged.
  EXPECT_EQ(slice[0].payloads,
            (std::vector<std::string>{R"({"n":0,"message":"v1 \u2026"})", "1", "2"}));

  // Nothing more goes while the page holds the slice, however often asked
  // and however much arrives meanwhile.
  ASSERT_TRUE(hub.emit("update_progress", Json(7)));
  EXPECT_FALSE(hub.flush());
  EXPECT_EQ(receiver.slices.size(), 1u);
  EXPECT_EQ(receiver.flushes_scheduled, 1);

  // Each `taken` schedules the next flush, until the queue is empty.
  while (receiver.held.size() == receiver.slices.size()) {
    int scheduled = receiver.flushes_scheduled;
    receiver.take_last();
    if (receiver.flushes_scheduled == scheduled) break;
    ASSERT_EQ(receiver.flushes_scheduled, scheduled + 1);
    ASSERT_TRUE(hub.flush());
  }
  EXPECT_EQ(receiver.slices.size(), 3u);
  EXPECT_EQ(receiver.calls(),
            (std::vector<std::string>{
                R"(update_progress:7:{"n":0,"message":"v1 \u2026"})",
                R"(update_progress:8:{"n":0,"message":"v1 \u2026"})", "update_progress:7:1",
                "update_progress:8:1", "update_progress:7:2", "update_progress:8:2", "other:9:3",
                "update_progress:7:4", "update_progress:8:4", "update_progress:7:5",
                "update_progress:8:5", "update_progress:7:6", "update_progress:8:6",
                "update_progress:7:7", "update_progress:8:7"}));
  EXPECT_FALSE(hub.flush());

  // A `taken` called twice does not let a second slice go early.
  ASSERT_TRUE(hub.emit("update_progress", Json(8)));
  ASSERT_TRUE(hub.emit("update_progress", Json(9)));
  ASSERT_TRUE(hub.emit("update_progress", Json(10)));
  ASSERT_TRUE(hub.emit("update_progress", Json(11)));
  ASSERT_TRUE(hub.flush());
  receiver.held[2]();
  EXPECT_FALSE(hub.flush());
}

// Events that come soon after a flush wait for the gap and then go in one
// flush, scheduled by the hub's pacing thread; an event after a quiet spell
// is scheduled at once.
TEST(EventHubTest, AFlushGapGathersEventsThatComeSoonAfterAFlush) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kGap = std::chrono::milliseconds(400);
  std::mutex mutex;
  std::condition_variable scheduled_again;
  int scheduled = 0;
  std::vector<std::vector<std::string>> slices;
  auto schedule = [&] {
    std::lock_guard lock(mutex);
    ++scheduled;
    scheduled_again.notify_all();
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return scheduled;
  };
  auto deliver = [&](const std::vector<Delivery>& slice, EventHub::SliceTaken taken) {
    slices.push_back(slice.at(0).payloads);
    taken();
  };
  bool quick = false;
  {
    EventHub hub(schedule, deliver, {}, kGap);
    hub.listen("e", 1);
    ASSERT_TRUE(hub.emit("e", Json(1)));
    EXPECT_EQ(count(), 1);
    // The gap counts from the hub's own reading of the clock inside flush(),
    // which is no earlier than this one: every check below holds against it.
    const auto flushed = Clock::now();
    ASSERT_TRUE(hub.flush());

    for (int n = 2; n <= 4; ++n) ASSERT_TRUE(hub.emit("e", Json(n)));
    if (Clock::now() - flushed < kGap) {
      EXPECT_EQ(count(), 1);
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          scheduled_again.wait_for(lock, std::chrono::seconds(20), [&] { return scheduled == 2; }));
    }
    EXPECT_GE(Clock::now() - flushed, kGap);
    ASSERT_TRUE(hub.flush());
    EXPECT_FALSE(hub.flush());
    EXPECT_EQ(slices, (std::vector<std::vector<std::string>>{{"1"}, {"2", "3", "4"}}));

    // A hub that goes while its pacing thread waits out a gap does not wait.
    ASSERT_TRUE(hub.emit("e", Json(5)));
    quick = Clock::now() - flushed < kGap;
  }
  if (quick) {
    EXPECT_EQ(count(), 2);
  }
}

TEST(EventHubTest, SliceEndsAtItsByteBoundButHoldsAtLeastOneEvent) {
  Receiver receiver;
  EventHub hub(receiver.schedule(), receiver.deliver(), {.events = 100, .payload_bytes = 10});
  hub.listen("e", 1);
  const std::string big(40, 'x');
  ASSERT_TRUE(hub.emit("e", Json(big)));
  ASSERT_TRUE(hub.emit("e", Json(1)));
  ASSERT_TRUE(hub.emit("e", Json(2)));
  for (int slice = 0; slice < 3 && hub.flush(); ++slice) receiver.take_last();
  ASSERT_EQ(receiver.slices.size(), 2u);
  EXPECT_EQ(receiver.slices[0][0].payloads, std::vector<std::string>{Json(big).dump()});
  EXPECT_EQ(receiver.slices[1][0].payloads, (std::vector<std::string>{"1", "2"}));
}

TEST(EventHubTest, ListenersHearOnlyWhatIsEmittedWhileTheyAreRegistered) {
  Receiver receiver;
  EventHub hub(receiver.schedule(), receiver.deliver());
  ASSERT_TRUE(hub.emit("update_progress", Json(1)));
  EXPECT_FALSE(hub.flush());  // nobody listens: dropped, not kept for later
  ASSERT_TRUE(hub.emit("update_progress", Json(2)));
  // Registered while event 2 is still queued: it hears only what follows.
  std::uint32_t early = hub.listen("update_progress", 1);
  ASSERT_TRUE(hub.emit("update_progress", Json(3)));
  hub.listen("update_progress", 2);
  ASSERT_TRUE(hub.emit("update_progress", Json(4)));
  ASSERT_TRUE(hub.flush());
  receiver.take_last();
  // Two runs: the listener sets differ.
  ASSERT_EQ(receiver.slices.size(), 1u);
  EXPECT_EQ(receiver.slices[0].size(), 2u);
  EXPECT_EQ(receiver.calls(),
            (std::vector<std::string>{"update_progress:1:3", "update_progress:1:4",
                                      "update_progress:2:4"}));

  // Unlistened while its event waits in the queue: it gets nothing more.
  ASSERT_TRUE(hub.emit("update_progress", Json(5)));
  hub.unlisten("update_progress", early);
  ASSERT_TRUE(hub.flush());
  EXPECT_EQ(receiver.calls().back(), "update_progress:2:5");
  EXPECT_EQ(receiver.calls().size(), 4u);
}

TEST(EventHubTest, ListenersOfAPageThatWentAwayGetNothing) {
  Receiver receiver;
  EventHub hub(receiver.schedule(), receiver.deliver(), {.events = 2, .payload_bytes = 1 << 20});
  hub.listen("e", 1);
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(hub.emit("e", Json(n)));
  ASSERT_TRUE(hub.flush());  // 1 and 2 in flight to the old page

  hub.unlisten_all();
  hub.listen("e", 1);  // the new page's first listener, the same handle number
  ASSERT_TRUE(hub.emit("e", Json(6)));
  ASSERT_TRUE(hub.emit("e", Json(7)));
  ASSERT_TRUE(hub.emit("e", Json(8)));
  // The old page's slice holds back nothing, and the queued 3 to 5 were
  // the old page's.
  ASSERT_TRUE(hub.flush());
  ASSERT_EQ(receiver.slices.size(), 2u);
  EXPECT_EQ(receiver.slices[1][0].payloads, (std::vector<std::string>{"6", "7"}));
  // The old page's late `taken` does not let a second slice go early.
  receiver.held[0]();
  EXPECT_FALSE(hub.flush());
  receiver.take_last();
  ASSERT_TRUE(hub.flush());
  EXPECT_EQ(receiver.slices[2][0].payloads, std::vector<std::string>{"8"});
}

TEST(EventHubTest, RefusesInvalidEventNames) {
  EventHub hub([] {}, [](const std::vector<Delivery>&, EventHub::SliceTaken) {});
  for (const char* name : {"", "update progress", "a.b", "ü"}) {
    EXPECT_FALSE(hub.emit(name, Json(nullptr))) << name;
  }
  for (const char* name : {"update_progress", "a-b/c:d_E9"}) {
    EXPECT_TRUE(hub.emit(name, Json(nullptr))) << name;
  }
}

// Emitters on worker threads, a main loop that flushes when asked and a page
// that takes each slice on the main loop a little later: every event arrives
// once, each thread's in order, and no emitter ever waits for the page.
TEST(EventHubTest, KeepsPerThreadOrderUnderConcurrentEmitters) {
  // Without a flush gap and with one: the pacing thread schedules too.
  for (auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(300)}) {
    SCOPED_TRACE(gap.count());
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> main_loop;
    auto post = [&](std::function<void()> work) {
      std::lock_guard lock(mutex);
      main_loop.push_back(std::move(work));
      wake.notify_one();
    };
    std::vector<std::string> all;
    EventHub* hub_ptr = nullptr;
    EventHub hub([&] { post([&] { hub_ptr->flush(); }); },
                 [&](const std::vector<Delivery>& slice, EventHub::SliceTaken taken) {
                   for (const auto& run : slice)
                     all.insert(all.end(), run.payloads.begin(), run.payloads.end());
                   post(std::move(taken));
                 },
                 {.events = 64, .payload_bytes = 4096}, gap);
    hub_ptr = &hub;
    hub.listen("e", 1);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<int> finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) (void)hub.emit("e", Json{t, i});
        ++finished;
        post([] {});  // wake the loop to look at `finished`
      });
    }
    while (all.size() < std::size_t{kThreads} * kPerThread) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !main_loop.empty(); });
        work = std::move(main_loop.front());
        main_loop.pop_front();
      }
      work();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(finished, kThreads);
    ASSERT_EQ(all.size(), std::size_t{kThreads} * kPerThread);
    std::vector<int> next(kThreads, 0);
    for (const auto& payload : all) {
      auto value = Json::parse(payload);
      int t = value[0], i = value[1];
      ASSERT_EQ(i, next[t]++);
    }
  }
}

}  // namespace
}  // namespace tolmo::bridge
