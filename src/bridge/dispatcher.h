// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "base/worker_pool.h"
#include "bridge/command_table.h"

namespace tolmo::bridge {

// Matches a page call against the command table, reads its arguments and
// runs its body: at once, or as a task on the worker pool whose outcome is
// posted back to the thread that dispatched.
//
// dispatch() is called on the main thread only. `reply` is always called on
// the main thread: before dispatch() returns for unknown names, argument-less
// at-once commands and at-once commands; later, through `post_to_main`, for
// tasks. Nothing unexpected escapes a body: an exception becomes a rejection.
class Dispatcher {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using MainThreadPoster = std::function<void(std::function<void()>)>;

  Dispatcher(CommandTable table, WorkerPool& tasks, MainThreadPoster post_to_main);

  void dispatch(const std::string& name, CallPayload payload, Reply reply);

  bool has_command(const std::string& name) const { return m_by_name.contains(name); }

 private:
  static Result<Json> run(const CommandDef& command, const CallPayload& payload);

  CommandTable m_table;
  std::unordered_map<std::string, const CommandDef*> m_by_name;
  WorkerPool& m_tasks;
  MainThreadPoster m_post_to_main;
};

}  // namespace tolmo::bridge
