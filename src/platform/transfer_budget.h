// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tolmo::platform {

// The clock a TransferBudget measures and waits by. The steady clock in the
// program; tests give a fake one, so that pacing is checked without waiting.
class BudgetClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~BudgetClock() = default;
  virtual TimePoint now() = 0;
  // With `lock` held: waits on `changed` until this clock reaches `deadline`,
  // `stop` is requested or `woken()` holds, whichever comes first (and may
  // return early; the caller looks again).
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                          TimePoint deadline, const std::stop_token& stop,
                          const std::function<bool()>& woken) = 0;

  // The process's steady clock.
  static BudgetClock& steady();
};

// One budget of received bytes per second shared by every transfer that
// draws from it: a token bucket whose tokens are bytes. A transfer takes a
// piece's worth before passing the piece on; when the bucket is in debt it
// waits until the rate has paid the debt off, then takes (so the bucket may
// go one piece into debt, never more). Transfers waiting at once take turns
// as the bucket refills, so together they never pass more than the rate.
//
// A new rate applies at once: waiting transfers are woken and measure their
// wait again by it. Rate 0 (the start) is no limit, and costs a transfer one
// relaxed atomic load per piece.
//
// Every member is callable from any thread.
class TransferBudget {
 public:
  TransferBudget();
  explicit TransferBudget(BudgetClock& clock);

  // Bytes per second for all transfers together; 0: no limit.
  void set_rate(std::uint64_t bytes_per_second);
  std::uint64_t rate() const { return m_rate.load(std::memory_order_relaxed); }
  bool limited() const { return rate() != 0; }

  // The largest piece a transfer should pass at once under the current rate:
  // about a twentieth of a second's worth, between 1 KiB and 256 KiB, so that
  // progress stays smooth at a low rate and cheap at a high one.
  std::size_t piece_bytes() const;

  // Waits until `bytes` may pass, then counts them against the budget. False
  // when `stop` was requested before that (nothing is counted).
  bool take(std::size_t bytes, const std::stop_token& stop = {});

 private:
  void refill(BudgetClock::TimePoint now);

  BudgetClock& m_clock;
  std::atomic<std::uint64_t> m_rate{0};
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  // Guarded by m_mutex: bytes that may pass now (negative: the debt), as of
  // m_updated, and how many times the rate was set (wakes waiters).
  double m_balance = 0;
  BudgetClock::TimePoint m_updated{};
  std::uint64_t m_generation = 0;
};

}  // namespace tolmo::platform
