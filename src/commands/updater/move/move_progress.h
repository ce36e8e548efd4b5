// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/event_hub.h"

namespace tolmo::updater {

// The event "move_progress" that a move of the install folder sends:
// {"phase","progress","total","message"}, in that key order, with phase
// "copying" (bytes copied of bytes to copy), "verifying" (bytes read back of
// bytes copied) or "done". A move by one rename sends only "done".
enum class MovePhase { Copying, Verifying, Done };

inline constexpr std::string_view kMoveProgressEvent = "move_progress";

std::string_view move_phase_name(MovePhase phase);

// Sends one event; a failure to send is ignored. Callable from any thread.
void emit_move_progress(bridge::EventSink& events, MovePhase phase, std::uint64_t progress,
                        std::uint64_t total, std::string message);

}  // namespace tolmo::updater
