// SPDX-License-Identifier: MIT
#include "bridge/dispatcher.h"

#include <exception>
#include <memory>

namespace tolmo::bridge {

Dispatcher::Dispatcher(CommandTable table, WorkerPool& tasks, MainThreadPoster post_to_main)
    : m_table(std::move(table)), m_tasks(tasks), m_post_to_main(std::move(post_to_main)) {
  for (const auto& spec : m_table) m_by_name.emplace(spec.name, &spec);
}

void Dispatcher::dispatch(const std::string& name, CallPayload payload, Reply reply) {
  auto found = m_by_name.find(name);
  if (found == m_by_name.end()) {
    reply(Err("Command " + name + " not found"));
    return;
  }
  const CommandSpec& spec = *found->second;
  if (spec.runs == Runs::AtOnce) {
    reply(run(spec, payload));
    return;
  }
  // The table outlives every task: it is built once at start-up and the
  // dispatcher lives until the process ends.
  m_tasks.post([this, &spec, payload = std::move(payload), reply = std::move(reply)]() mutable {
    auto outcome = std::make_shared<Result<Json>>(run(spec, payload));
    m_post_to_main([outcome, reply = std::move(reply)] { reply(std::move(*outcome)); });
  });
}

Result<Json> Dispatcher::run(const CommandSpec& spec, const CallPayload& payload) {
  try {
    TRY_ASSIGN(ArgList args, read_arguments(spec, payload));
    return spec.body(args);
  } catch (const std::exception& e) {
    return Err(e.what());
  } catch (...) {
    return Err("command " + spec.name + " failed unexpectedly");
  }
}

}  // namespace tolmo::bridge
