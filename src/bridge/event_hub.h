// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolmo::bridge {

// Letters, digits, "-", "/", ":" and "_" only, and not empty.
bool is_valid_event_name(std::string_view name);

// Where command bodies send events. emit() may be called from any thread and
// never waits for the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<void> emit(std::string_view name, const Json& payload) = 0;
};

// Consecutive events of one name, addressed to the same page listeners. The
// page calls each listener once per payload with the record
// {"event":event,"id":listener id,"payload":payload}, payloads in order.
struct Delivery {
  struct Listener {
    std::uint32_t handler;  // page callback handle given at listen time
    std::uint32_t id;       // listener id named in the record
  };
  std::string event;
  std::vector<Listener> listeners;
  std::vector<std::string> payloads;  // JSON texts, pure ASCII
};

// How much one slice may hold. A slice ends at whichever bound it reaches
// first, but always holds at least one event.
struct SliceLimits {
  std::size_t events = 2048;
  std::size_t payload_bytes = 256 * 1024;
};

// The page's listener registry and the queue of emitted events.
//
// emit() appends to the queue from any thread and returns at once. The main
// thread hands the queue to the page in slices, in emission order, with at
// most one slice in flight: flush() sends the next slice to `deliver`, and
// the next one goes only once the receiver has called the slice's `taken`
// (the host does so when the page's evaluation has finished). A flood of any
// size thus costs the page a bounded amount of work at a time, and frames
// keep coming between slices. Nothing is dropped or merged on the way,
// except that an event reaches only the listeners that were registered
// before it was emitted and are still registered when its slice is made.
//
// `schedule_flush` is called (from any thread) when a flush() is due; the
// host makes it a main-loop callback. It is not called again until that
// flush has run. Listening, flushing and `taken` happen on the main thread.
//
// With a `flush_gap`, an event that arrives while nothing is due and the
// last flush is less than the gap ago does not call `schedule_flush` from
// emit(): a pacing thread calls it once the gap has passed, for everything
// that arrived meanwhile. A steady trickle of events (one per received
// piece of a download) then wakes the main loop about once per gap rather
// than once per event, and no event waits much longer than the gap. Events
// after a quiet spell, and the slices after a `taken`, are scheduled at once.
class EventHub final : public EventSink {
 public:
  // Called once per slice, on the main thread, when the receiver is done
  // with it (or cannot deliver it). A call after unlisten_all(), or a
  // second call, has no effect.
  using SliceTaken = std::function<void()>;
  using ScheduleFlush = std::function<void()>;
  using Deliver = std::function<void(const std::vector<Delivery>& slice, SliceTaken taken)>;

  EventHub(ScheduleFlush schedule_flush, Deliver deliver, SliceLimits limits = {},
           std::chrono::microseconds flush_gap = {});
  ~EventHub() override;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  Result<void> emit(std::string_view name, const Json& payload) override;

  // Main thread. Returns the listener id used in records and by unlisten().
  // The listener hears events emitted from now on. The empty event name
  // (never valid for the page) listens to every event.
  std::uint32_t listen(std::string event, std::uint32_t handler);
  void unlisten(const std::string& event, std::uint32_t listener_id);
  // Main thread: every listener goes (the page that registered them is
  // gone), and a slice in flight no longer holds back the next one.
  void unlisten_all();

  // Main thread: sends the next slice unless one is in flight. Returns
  // whether it sent one (a receiver that takes slices at once may call it
  // until it returns false to hand over everything queued).
  bool flush();

 private:
  struct Listener {
    std::string event;
    std::uint32_t id;
    std::uint32_t handler;
    std::uint64_t since;  // hears events whose sequence number is at least this
  };
  struct Pending {
    std::uint64_t sequence;
    std::string name;
    std::string payload;
  };

  std::vector<Delivery> take_slice();
  void slice_taken(std::uint64_t number);
  void pace();

  ScheduleFlush m_schedule_flush;
  Deliver m_deliver;
  SliceLimits m_limits;
  const std::chrono::steady_clock::duration m_flush_gap;

  // Main thread only.
  std::vector<Listener> m_listeners;
  std::uint32_t m_next_listener_id = 1;
  std::deque<Pending> m_backlog;  // taken from the queue, not yet sliced

  std::mutex m_queue_mutex;
  std::vector<Pending> m_queue;
  std::uint64_t m_next_sequence = 0;
  bool m_flush_scheduled = false;
  bool m_slice_in_flight = false;
  std::uint64_t m_slice_number = 0;  // the latest slice sent
  std::chrono::steady_clock::time_point m_last_flush{};
  bool m_pacer_armed = false;  // the pacing thread schedules the next flush
  bool m_closing = false;
  std::condition_variable m_pacer_wake;
  std::thread m_pacer;  // with a flush gap only
};

}  // namespace tolmo::bridge
