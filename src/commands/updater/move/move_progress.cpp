// SPDX-License-Identifier: MIT
#include "commands/updater/move/move_progress.h"

#include "base/json.h"

namespace tolmo::updater {

// Maps each phase to its fixed word and packs it with the counts and the message into one event.
std::string_view move_phase_name(MovePhase phase) {
  switch (phase) {
    case MovePhase::Copying:
      return "copying";
    case MovePhase::Verifying:
      return "verifying";
    case MovePhase::Done:
      return "done";
  }
  // Reached only by a value outside the enum, as each phase returns above.
  return "done";
}

void emit_move_progress(bridge::EventSink& events, MovePhase phase, std::uint64_t progress,
                        std::uint64_t total, std::string message) {
  // Keep the assignments in this sequence, which is the documented key order.
  Json json = Json::object();
  json["phase"] = move_phase_name(phase);
  json["progress"] = progress;
  json["total"] = total;
  json["message"] = std::move(message);
  (void)events.emit(kMoveProgressEvent, json);
}

}  // namespace tolmo::updater
