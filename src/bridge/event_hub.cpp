// SPDX-License-Identifier: MIT
#include "bridge/event_hub.h"

#include <algorithm>

namespace tolmo::bridge {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

EventHub::EventHub(ScheduleFlush schedule_flush, Deliver deliver, SliceLimits limits,
                   std::chrono::microseconds flush_gap)
    : m_schedule_flush(std::move(schedule_flush)),
      m_deliver(std::move(deliver)),
      m_limits(limits),
      m_flush_gap(flush_gap) {
  if (m_flush_gap > std::chrono::steady_clock::duration::zero()) {
    m_pacer = std::thread([this] { pace(); });
  }
}

EventHub::~EventHub() {
  if (!m_pacer.joinable()) return;
  {
    std::lock_guard lock(m_queue_mutex);
    m_closing = true;
  }
  m_pacer_wake.notify_one();
  m_pacer.join();
}

// The pacing thread: once armed by an emit() that came too soon after the
// last flush, waits out the gap and schedules one flush, unless a flush is
// due or a slice in flight by then (its `taken` schedules the next one).
void EventHub::pace() {
  std::unique_lock lock(m_queue_mutex);
  for (;;) {
    m_pacer_wake.wait(lock, [this] { return m_pacer_armed || m_closing; });
    if (m_closing) return;
    const auto due = m_last_flush + m_flush_gap;
    m_pacer_wake.wait_until(lock, due, [this] { return m_closing; });
    if (m_closing) return;
    m_pacer_armed = false;
    if (m_flush_scheduled || m_slice_in_flight || m_queue.empty()) continue;
    m_flush_scheduled = true;
    lock.unlock();
    m_schedule_flush();
    lock.lock();
  }
}

Result<void> EventHub::emit(std::string_view name, const Json& payload) {
  if (!is_valid_event_name(name)) {
    return Err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  std::string text;
  try {
    // ASCII-only text (\\u escapes) lets the page's script engine take it
    // as 8-bit text, several times faster than UTF-8 input.
    text = payload.dump(-1, ' ', true);
  } catch (const Json::exception& e) {
    return Err(e.what());
  }
  bool schedule = false;
  bool arm = false;
  {
    std::lock_guard lock(m_queue_mutex);
    m_queue.push_back({m_next_sequence++, std::string(name), std::move(text)});
    // While a slice is in flight, its `taken` schedules the next flush; while
    // the pacing thread is armed, it does.
    if (!m_flush_scheduled && !m_slice_in_flight && !m_pacer_armed) {
      if (m_pacer.joinable() && std::chrono::steady_clock::now() - m_last_flush < m_flush_gap) {
        m_pacer_armed = arm = true;
      } else {
        m_flush_scheduled = schedule = true;
      }
    }
  }
  if (arm) m_pacer_wake.notify_one();
  if (schedule) m_schedule_flush();
  return {};
}

std::uint32_t EventHub::listen(std::string event, std::uint32_t handler) {
  std::uint32_t id = m_next_listener_id++;
  std::uint64_t since;
  {
    std::lock_guard lock(m_queue_mutex);
    since = m_next_sequence;
  }
  m_listeners.push_back({std::move(event), id, handler, since});
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint32_t listener_id) {
  std::erase_if(m_listeners,
                [&](const Listener& l) { return l.event == event && l.id == listener_id; });
}

void EventHub::unlisten_all() {
  m_listeners.clear();
  // Whatever is queued was addressed to the listeners just removed; later
  // listeners never hear it.
  m_backlog.clear();
  std::lock_guard lock(m_queue_mutex);
  m_queue.clear();
  m_slice_in_flight = false;
}

std::vector<Delivery> EventHub::take_slice() {
  std::vector<Pending> arrived;
  {
    std::lock_guard lock(m_queue_mutex);
    arrived.swap(m_queue);
  }
  for (auto& pending : arrived) m_backlog.push_back(std::move(pending));

  std::vector<Delivery> slice;
  std::vector<Delivery::Listener> hearing;
  std::size_t events = 0;
  std::size_t bytes = 0;
  while (!m_backlog.empty() && events < m_limits.events && bytes < m_limits.payload_bytes) {
    Pending pending = std::move(m_backlog.front());
    m_backlog.pop_front();
    hearing.clear();
    for (const auto& listener : m_listeners) {
      if ((listener.event.empty() || listener.event == pending.name) &&
          listener.since <= pending.sequence) {
        hearing.push_back({listener.handler, listener.id});
      }
    }
    // An event emitted while nobody listens is dropped, not kept for later.
    if (hearing.empty()) continue;
    bool same_run = !slice.empty() && slice.back().event == pending.name &&
                    std::equal(hearing.begin(), hearing.end(), slice.back().listeners.begin(),
                               slice.back().listeners.end(), [](const auto& a, const auto& b) {
                                 return a.handler == b.handler && a.id == b.id;
                               });
    if (!same_run) slice.push_back({std::move(pending.name), hearing, {}});
    bytes += pending.payload.size();
    ++events;
    slice.back().payloads.push_back(std::move(pending.payload));
  }
  return slice;
}

bool EventHub::flush() {
  {
    std::lock_guard lock(m_queue_mutex);
    m_flush_scheduled = false;
    if (m_slice_in_flight) return false;
    if (m_pacer.joinable()) m_last_flush = std::chrono::steady_clock::now();
  }
  std::vector<Delivery> slice = take_slice();
  if (slice.empty()) return false;
  std::uint64_t number;
  {
    std::lock_guard lock(m_queue_mutex);
    m_slice_in_flight = true;
    number = ++m_slice_number;
  }
  m_deliver(slice, [this, number] { slice_taken(number); });
  return true;
}

void EventHub::slice_taken(std::uint64_t number) {
  bool schedule = false;
  {
    std::lock_guard lock(m_queue_mutex);
    // Only the slice in flight counts: not one sent before unlisten_all(),
    // nor one whose `taken` comes twice.
    if (!m_slice_in_flight || number != m_slice_number) return;
    m_slice_in_flight = false;
    schedule = !m_flush_scheduled && (!m_queue.empty() || !m_backlog.empty());
    if (schedule) m_flush_scheduled = true;
  }
  // Never a flush from here: `taken` may be called from inside `deliver`.
  if (schedule) m_schedule_flush();
}

}  // namespace tolmo::bridge
