// SPDX-License-Identifier: MIT
#include "bridge/dispatcher.h"

#include <exception>
#include <memory>

#include "base/utf8.h"

namespace tolmo::bridge {

// Routes a named call to its command and makes sure an outcome reaches `reply`. dispatch looks the
// name up in an index built here, then runs the command on the spot or inside a pool task that
// posts the outcome back. Both ways go through run, which reads the arguments before calling the
// body.
Dispatcher::Dispatcher(CommandTable table, WorkerPool& tasks, MainThreadPoster post_to_main)
    : m_table(std::move(table)), m_tasks(tasks), m_post_to_main(std::move(post_to_main)) {
  // The index points into m_table, so the table must not grow or shrink afterwards. For a repeated
  // name emplace keeps the first entry.
  for (const auto& command : m_table) m_by_name.emplace(command.name, &command);
}

void Dispatcher::dispatch(const std::string& name, CallPayload payload, Reply reply) {
  auto found = m_by_name.find(name);
  if (found == m_by_name.end()) {
    reply(Err("Command " + shorten_for_text(name) + " not found"));
    return;
  }
  const CommandDef& command = *found->second;
  if (command.runs == Runs::AtOnce) {
    reply(run(command, payload));
    return;
  }
  // The table outlives every task: it is built once at start-up and the
  // dispatcher lives until the process ends.
  m_tasks.post([this, &command, payload = std::move(payload), reply = std::move(reply)]() mutable {
    auto outcome = std::make_shared<Result<Json>>(run(command, payload));
    // The posted lambda is not mutable, so the outcome can be moved out only because it sits
    // behind a pointer.
    m_post_to_main([outcome, reply = std::move(reply)] { reply(std::move(*outcome)); });
  });
}

Result<Json> Dispatcher::run(const CommandDef& command, const CallPayload& payload) {
  try {
    TRY_ASSIGN(ArgList args, read_arguments(command, payload));
    return command.body(args);
  } catch (const std::exception& e) {
    return Err(e.what());
  } catch (...) {
    return Err("command " + command.name + " failed unexpectedly");
  }
}

}  // namespace tolmo::bridge
