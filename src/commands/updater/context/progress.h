// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/event_hub.h"

namespace tolmo::updater {

// The record sent as the event "update_progress" while a download runs.
enum class ProgressPhase { Downloading, Extracting, Done };

struct ProgressPayload {
  ProgressPhase phase;
  std::uint64_t progress;
  std::uint64_t total;
  std::string message;
};

inline constexpr std::string_view kProgressEvent = "update_progress";

std::string_view phase_name(ProgressPhase phase);

// {"phase":...,"progress":...,"total":...,"message":...}, in that key order.
Json progress_json(const ProgressPayload& payload);

// Sends one progress event. A failure to send is ignored: progress never
// changes the outcome of a run. Callable from any thread.
void emit_progress(bridge::EventSink& events, ProgressPhase phase, std::uint64_t progress,
                   std::uint64_t total, std::string message);

}  // namespace tolmo::updater
