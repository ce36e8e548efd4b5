// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/event_hub.h"

namespace tolmo::updater {

// The event "verify_progress" that verification and repair send:
// {"phase","progress","total","message"}, in that key order, with phase
// "verifying" (files checked of files recorded), "repairing" (bytes fetched
// of bytes to fetch) or "done".
enum class VerifyPhase { Verifying, Repairing, Done };

inline constexpr std::string_view kVerifyProgressEvent = "verify_progress";

std::string_view verify_phase_name(VerifyPhase phase);

// Sends one event; a failure to send is ignored. Callable from any thread.
void emit_verify_progress(bridge::EventSink& events, VerifyPhase phase, std::uint64_t progress,
                          std::uint64_t total, std::string message);

}  // namespace tolmo::updater
