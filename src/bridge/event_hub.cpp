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

EventHub::EventHub(ScheduleFlush schedule_flush, Deliver deliver)
    : m_schedule_flush(std::move(schedule_flush)), m_deliver(std::move(deliver)) {}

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
  {
    std::lock_guard lock(m_queue_mutex);
    m_queue.push_back({std::string(name), std::move(text)});
    schedule = !m_flush_scheduled;
    m_flush_scheduled = true;
  }
  if (schedule) m_schedule_flush();
  return {};
}

std::uint32_t EventHub::listen(std::string event, std::uint32_t handler) {
  std::uint32_t id = m_next_listener_id++;
  m_listeners.push_back({std::move(event), id, handler});
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint32_t listener_id) {
  std::erase_if(m_listeners,
                [&](const Listener& l) { return l.event == event && l.id == listener_id; });
}

void EventHub::flush() {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(m_queue_mutex);
    batch.swap(m_queue);
    m_flush_scheduled = false;
  }
  std::vector<Delivery> deliveries;
  for (auto& pending : batch) {
    if (deliveries.empty() || deliveries.back().event != pending.name) {
      Delivery run{pending.name, {}, {}};
      for (const auto& listener : m_listeners) {
        if (listener.event.empty() || listener.event == pending.name) {
          run.listeners.push_back({listener.handler, listener.id});
        }
      }
      if (run.listeners.empty()) continue;
      deliveries.push_back(std::move(run));
    }
    deliveries.back().payloads.push_back(std::move(pending.payload));
  }
  // An event emitted while nobody listens is dropped, not kept for later.
  if (!deliveries.empty()) m_deliver(deliveries);
}

}  // namespace tolmo::bridge
