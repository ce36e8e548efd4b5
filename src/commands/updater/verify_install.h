// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "bridge/event_hub.h"
#include "commands/updater/record/verification.h"

namespace tolmo::updater {

// The verify_install command: takes the install lock, verifies the install
// against its record (record/verification.h), then resolves with
// {"checked": N, "damaged": [paths]} (paths sorted, "/"-separated). A game
// without a complete and readable record resolves with {"checked": 0, "damaged": [],
// "recorded": false}: only a reinstall can vouch for it. Ends with a "done"
// event. Fails with the lock's text or a system error text.
Result<Json> verify_install_command(bridge::EventSink& events, const std::string& install_dir);

}  // namespace tolmo::updater
