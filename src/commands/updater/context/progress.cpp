// SPDX-License-Identifier: MIT
#include "commands/updater/context/progress.h"

namespace tolmo::updater {

// Builds the progress event and sends it: emit_progress packs its arguments into a payload,
// progress_json turns that into JSON with the phase as a lower-case name, and the sink's result is
// dropped.
std::string_view phase_name(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::Downloading:
      return "downloading";
    case ProgressPhase::Extracting:
      return "extracting";
    case ProgressPhase::Done:
      return "done";
  }
  // Reached only by a value outside the enumerators, which then reads as finished.
  return "done";
}

Json progress_json(const ProgressPayload& payload) {
  Json json = Json::object();
  json["phase"] = phase_name(payload.phase);
  json["progress"] = payload.progress;
  json["total"] = payload.total;
  json["message"] = payload.message;
  return json;
}

void emit_progress(bridge::EventSink& events, ProgressPhase phase, std::uint64_t progress,
                   std::uint64_t total, std::string message) {
  (void)events.emit(kProgressEvent, progress_json({phase, progress, total, std::move(message)}));
}

}  // namespace tolmo::updater
