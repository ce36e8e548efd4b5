// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>

#include "platform/transfer_budget.h"

namespace tolmo::testing {

// Jumps to the end of each wait at once. Frozen, it never moves: a wait
// lasts until it is woken (a new rate) or stopped.
class FakeClock final : public platform::BudgetClock {
 public:
  enum class Mode { JumpToDeadline, Frozen };
  explicit FakeClock(Mode mode = Mode::JumpToDeadline) : m_mode(mode) {}

  TimePoint now() override {
    return TimePoint(std::chrono::steady_clock::duration(m_ticks.load()));
  }
  double seconds() { return std::chrono::duration<double>(now() - TimePoint()).count(); }
  void advance(std::chrono::steady_clock::duration by) { m_ticks += by.count(); }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                  TimePoint deadline, const std::stop_token& stop,
                  const std::function<bool()>& woken) override {
    if (m_mode == Mode::Frozen) {
      changed.wait(lock, stop, woken);
      return;
    }
    auto target = deadline.time_since_epoch().count();
    auto current = m_ticks.load();
    while (current < target && !m_ticks.compare_exchange_weak(current, target)) {
    }
  }

 private:
  Mode m_mode;
  std::atomic<std::chrono::steady_clock::rep> m_ticks{0};
};

}  // namespace tolmo::testing
