// SPDX-License-Identifier: MIT
#include "platform/transfer_budget.h"

#include <algorithm>

namespace tolmo::platform {
namespace {

constexpr std::size_t kMinPieceBytes = 1024;
constexpr std::size_t kMaxPieceBytes = 256 * 1024;
constexpr std::uint64_t kPiecesPerSecond = 20;
// What an idle spell may save up: a tenth of a second at the rate, so that a
// transfer starting or resuming does not burst past the limit.
constexpr double kSavedSeconds = 0.1;

std::size_t piece_bytes_at(std::uint64_t rate) {
  if (rate == 0) return kMaxPieceBytes;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(rate / kPiecesPerSecond, kMinPieceBytes, kMaxPieceBytes));
}

class SteadyBudgetClock final : public BudgetClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                  TimePoint deadline, const std::stop_token& stop,
                  const std::function<bool()>& woken) override {
    changed.wait_until(lock, stop, deadline, woken);
  }
};

}  // namespace

BudgetClock& BudgetClock::steady() {
  static SteadyBudgetClock clock;
  return clock;
}

TransferBudget::TransferBudget() : TransferBudget(BudgetClock::steady()) {}

TransferBudget::TransferBudget(BudgetClock& clock) : m_clock(clock) {}

std::size_t TransferBudget::piece_bytes() const { return piece_bytes_at(rate()); }

void TransferBudget::refill(BudgetClock::TimePoint now) {
  std::uint64_t rate = m_rate.load(std::memory_order_relaxed);
  if (now > m_updated) {
    double seconds = std::chrono::duration<double>(now - m_updated).count();
    m_balance = std::min(m_balance + seconds * static_cast<double>(rate),
                         static_cast<double>(rate) * kSavedSeconds);
  }
  m_updated = now;
}

void TransferBudget::set_rate(std::uint64_t bytes_per_second) {
  {
    std::lock_guard lock(m_mutex);
    auto now = m_clock.now();
    if (limited()) {
      refill(now);
    } else {
      // Nothing was counted while there was no limit.
      m_balance = 0;
      m_updated = now;
    }
    m_rate.store(bytes_per_second, std::memory_order_relaxed);
    if (bytes_per_second != 0) {
      // A debt run up at a higher rate is forgiven beyond one piece of the
      // new one: paying it off could stall a transfer for minutes, long
      // enough for its stall guard to end it.
      double rate = static_cast<double>(bytes_per_second);
      m_balance = std::clamp(m_balance, -static_cast<double>(piece_bytes_at(bytes_per_second)),
                             rate * kSavedSeconds);
    }
    ++m_generation;
  }
  m_changed.notify_all();
}

bool TransferBudget::take(std::size_t bytes, const std::stop_token& stop) {
  if (!limited()) return !stop.stop_requested();
  std::unique_lock lock(m_mutex);
  while (true) {
    if (stop.stop_requested()) return false;
    std::uint64_t rate = m_rate.load(std::memory_order_relaxed);
    if (rate == 0) return true;
    auto now = m_clock.now();
    refill(now);
    if (m_balance >= 0) {
      m_balance -= static_cast<double>(bytes);
      return true;
    }
    auto wait = std::chrono::duration<double>(-m_balance / static_cast<double>(rate));
    // Rounded up, so that the balance has come out of debt when it ends.
    auto deadline = now + std::chrono::ceil<std::chrono::nanoseconds>(wait);
    std::uint64_t generation = m_generation;
    m_clock.wait_until(lock, m_changed, deadline, stop, [&] { return m_generation != generation; });
  }
}

}  // namespace tolmo::platform
