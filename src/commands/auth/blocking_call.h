// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "base/worker_pool.h"

namespace tolmo::auth {

// Runs `work` on the blocking pool and waits for its value, so a call that
// may block for long (a key-chain prompt) never holds a task thread's place
// in the pool's accounting of idle threads. A worker that ends abnormally
// (an exception, or the task dropped unrun) fails with a text saying so.
template <class Work>
Result<std::invoke_result_t<Work&>> run_blocking(WorkerPool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  auto promise = std::make_shared<std::promise<Value>>();
  std::future<Value> outcome = promise->get_future();
  pool.post([promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return outcome.get();
  } catch (const std::exception& error) {
    return Err(std::string("blocking task failed: ") + error.what());
  } catch (...) {
    return Err("blocking task failed");
  }
}

}  // namespace tolmo::auth
