// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tolmo {

// Runs posted closures on background threads. A thread is added whenever
// every existing one is busy (up to `max_threads`), so a task that blocks for
// a long time, such as a network call with no time limit, never starves the
// others. Idle threads above `min_threads` end after a short wait.
//
// post() may be called from any thread. The destructor waits for the running
// tasks and drops the queued ones; the application pools live until the
// process exits and are never destroyed while in use.
class WorkerPool {
 public:
  WorkerPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void spawn_locked();
  void run();

  std::string m_name;
  std::size_t m_min_threads;
  std::size_t m_max_threads;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_all_exited;
  std::deque<std::function<void()>> m_queue;
  std::size_t m_threads = 0;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

}  // namespace tolmo
