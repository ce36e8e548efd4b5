// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolmo::testing {

// What one run of tolmo-invoke printed and how it ended.
struct InvokeRun {
  int exit_status = -1;
  std::vector<Json> events;  // {"event":…,"payload":…} lines, in order
  Json outcome;              // {"ok":…} or {"error":…}

  // "ok: VALUE" or "error: TEXT", for readable comparisons.
  std::string describe() const;
};

// Runs the build's tolmo-invoke (${build}/tools/tolmo-invoke) with
// `arguments` (options, then the command name and its JSON arguments) and
// `environment` set or replaced in ours; waits until it has ended.
Result<InvokeRun> run_invoke(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment = {});

}  // namespace tolmo::testing
