// SPDX-License-Identifier: MIT
#include "commands/updater/record/verify_progress.h"

#include "base/json.h"

namespace tolmo::updater {

std::string_view verify_phase_name(VerifyPhase phase) {
  switch (phase) {
    case VerifyPhase::Verifying:
      return "verifying";
    case VerifyPhase::Repairing:
      return "repairing";
    case VerifyPhase::Done:
      return "done";
  }
  // Reached only when the value is none of the enumerators, so that a string still comes back on
  // every path.
  return "done";
}

void emit_verify_progress(bridge::EventSink& events, VerifyPhase phase, std::uint64_t progress,
                          std::uint64_t total, std::string message) {
  Json json = Json::object();
  // The keys are set in the order the event's description gives them; a new key placed between
  // them would change that order.
  json["phase"] = verify_phase_name(phase);
  json["progress"] = progress;
  json["total"] = total;
  json["message"] = std::move(message);
  (void)events.emit(kVerifyProgressEvent, json);
}

}  // namespace tolmo::updater
