// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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

// Consecutive events of one name, addressed to every page listener of that
// name. The page calls each listener once per payload with the record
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

// The page's listener registry and the queue of emitted events.
//
// emit() appends to the queue from any thread; the first append after a
// drain calls `schedule_flush` once (the host makes that a main-loop
// callback), and the flush hands every queued event to `deliver` in one
// batch, in emission order, grouped into runs of one name so the page's
// script stays small. Listening and flushing happen on the main thread.
class EventHub final : public EventSink {
 public:
  using ScheduleFlush = std::function<void()>;
  using Deliver = std::function<void(const std::vector<Delivery>&)>;

  EventHub(ScheduleFlush schedule_flush, Deliver deliver);

  Result<void> emit(std::string_view name, const Json& payload) override;

  // Main thread. Returns the listener id used in records and by unlisten().
  // The empty event name (never valid for the page) listens to every event.
  std::uint32_t listen(std::string event, std::uint32_t handler);
  void unlisten(const std::string& event, std::uint32_t listener_id);
  // Main thread: every listener goes (the page that registered them is gone).
  void unlisten_all() { m_listeners.clear(); }

  // Main thread: delivers everything queued so far.
  void flush();

 private:
  struct Listener {
    std::string event;
    std::uint32_t id;
    std::uint32_t handler;
  };
  struct Pending {
    std::string name;
    std::string payload;
  };

  ScheduleFlush m_schedule_flush;
  Deliver m_deliver;
  std::vector<Listener> m_listeners;  // main thread only
  std::uint32_t m_next_listener_id = 1;

  std::mutex m_queue_mutex;
  std::vector<Pending> m_queue;
  bool m_flush_scheduled = false;
};

}  // namespace tolmo::bridge
