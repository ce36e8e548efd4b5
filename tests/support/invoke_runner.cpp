// SPDX-License-Identifier: MIT
#include "invoke_runner.h"

#include <sstream>

#include "child_process.h"

namespace tolmo::testing {

// Runs the command-line tool to completion and sorts its JSON lines: objects with an "event"
// member collect in order, and any other object becomes the outcome. describe() then condenses
// that outcome into one line of text.
std::string InvokeRun::describe() const {
  if (outcome.contains("ok")) return "ok: " + outcome["ok"].dump();
  if (outcome.contains("error") && outcome["error"].is_string()) {
    return "error: " + outcome["error"].get<std::string>();
  }
  return "no outcome (exit status " + std::to_string(exit_status) + ")";
}

Result<InvokeRun> run_invoke(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment) {
  std::vector<std::string> argv{std::string(TOLMO_BINARY_DIR) + "/tools/tolmo-invoke"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TRY_ASSIGN(auto process, ChildProcess::start({argv, environment, ProcessGroup::Inherit}));
  // Must come before remaining_output(), which holds the whole text only once the program has
  // ended.
  TRY_ASSIGN(int status, process->wait_for_exit());
  InvokeRun run;
  run.exit_status = status;
  run.outcome = Json::object();
  std::istringstream lines(process->remaining_output());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, bad JSON gives a discarded value, so it fails the object test below, as
    // an empty line does.
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_object()) return Err("tolmo-invoke printed a line that is not JSON: " + line);
    if (value.contains("event")) {
      run.events.push_back(std::move(value));
    } else {
      // The last such line wins.
      run.outcome = std::move(value);
    }
  }
  return run;
}

}  // namespace tolmo::testing
