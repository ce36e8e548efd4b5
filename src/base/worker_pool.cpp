// SPDX-License-Identifier: MIT
#include "base/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace tolmo {

namespace {
// Runs posted closures on detached threads that share one queue under a mutex. Posting wakes an
// idle thread or starts another, and each thread runs its task with the lock released. Since
// detached threads cannot be joined, the destructor waits for the thread count to reach zero.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
}

WorkerPool::WorkerPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : m_name(std::move(name)), m_min_threads(min_threads), m_max_threads(max_threads) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(m_mutex);
  m_stopping = true;
  m_queue.clear();
  m_wake.notify_all();
  m_all_exited.wait(lock, [&] { return m_threads == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(task));
  // A notified thread counts as idle until it wakes, so idle threads are compared with the queue
  // length: one idle thread and two queued tasks still start another thread.
  if (m_idle >= m_queue.size() || m_threads >= m_max_threads) {
    m_wake.notify_one();
    return;
  }
  spawn_locked();
}

void WorkerPool::spawn_locked() {
  ++m_threads;
  std::thread([this] { run(); }).detach();
}

void WorkerPool::run() {
  // Thread names are limited to 15 bytes by the kernel.
  pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    bool woke = m_wake.wait_for(lock, kIdleTimeout, [&] { return m_stopping || !m_queue.empty(); });
    --m_idle;
    if (m_stopping || (!woke && m_threads > m_min_threads)) break;
    if (m_queue.empty()) continue;
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state before taking the lock again
    lock.lock();
  }
  --m_threads;
  if (m_threads == 0) m_all_exited.notify_all();
}

}  // namespace tolmo
