// SPDX-License-Identifier: MIT
// The shared download budget, paced by a fake clock: time moves only when a
// transfer waits (to the end of its wait), so rates are exact and nothing
// sleeps.
#include "platform/transfer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_budget_clock.h"

namespace tolmo::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

constexpr std::size_t kPiece = 16 * 1024;

TEST(TransferBudget, NoLimitPassesEverythingAtOnce) {
  FakeClock clock;
  TransferBudget budget(clock);
  EXPECT_FALSE(budget.limited());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.take(1 << 20));
  EXPECT_EQ(clock.seconds(), 0.0);

  // Set and lifted again: no limit, nothing owed from before.
  budget.set_rate(1000);
  ASSERT_TRUE(budget.take(1 << 20));
  budget.set_rate(0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(budget.take(1 << 20));
  EXPECT_EQ(clock.seconds(), 0.0);
}

TEST(TransferBudget, HoldsOneTransferToTheRate) {
  FakeClock clock;
  TransferBudget budget(clock);
  budget.set_rate(4'000'000);
  std::uint64_t passed = 0;
  while (clock.seconds() < 10.0) {
    ASSERT_TRUE(budget.take(kPiece));
    passed += kPiece;
  }
  // Ten seconds' worth, give or take the one piece the bucket may owe.
  EXPECT_NEAR(static_cast<double>(passed), 40'000'000.0, 2.0 * kPiece);
}

// Two transfers on two threads draw from one budget: together they get the
// rate, not twice it.
TEST(TransferBudget, TwoTransfersShareTheOneRate) {
  FakeClock clock;
  TransferBudget budget(clock);
  budget.set_rate(2'000'000);
  constexpr std::uint64_t kEach = 10'000'000;
  auto transfer = [&] {
    for (std::uint64_t got = 0; got < kEach; got += kPiece) ASSERT_TRUE(budget.take(kPiece));
  };
  std::thread a(transfer);
  std::thread b(transfer);
  a.join();
  b.join();
  double expected = 2.0 * kEach / 2'000'000.0;  // seconds for both at the shared rate
  EXPECT_NEAR(clock.seconds(), expected, 0.02 * expected);
}

// A new rate governs from the moment it is set: after a raise a second's
// worth of the new rate passes in a second, and after a cut a transfer does
// not first pay off, at the new rate, a debt run up at the old one.
TEST(TransferBudget, ANewRateAppliesAtOnce) {
  struct Case {
    std::uint64_t before, after;
  };
  for (auto [before, after] : {Case{4'000'000, 8'000'000}, Case{8'000'000, 1'000}}) {
    FakeClock clock;
    TransferBudget budget(clock);
    budget.set_rate(before);
    while (clock.seconds() < 5.0) ASSERT_TRUE(budget.take(budget.piece_bytes()));
    budget.set_rate(after);
    double changed = clock.seconds();
    std::size_t piece = budget.piece_bytes();
    for (std::uint64_t passed = 0; passed < after; passed += piece) {
      ASSERT_TRUE(budget.take(piece));
    }
    double piece_seconds = static_cast<double>(piece) / static_cast<double>(after);
    EXPECT_NEAR(clock.seconds() - changed, 1.0, 1.5 * piece_seconds) << before << " -> " << after;
  }
}

// An idle spell saves up at most a tenth of a second's worth.
TEST(TransferBudget, AnIdleSpellSavesUpLittle) {
  FakeClock clock;
  TransferBudget budget(clock);
  budget.set_rate(1'000'000);
  clock.advance(60s);
  std::uint64_t passed = 0;
  double start = clock.seconds();
  while (clock.seconds() < start + 1.0) {
    ASSERT_TRUE(budget.take(kPiece));
    passed += kPiece;
  }
  EXPECT_NEAR(static_cast<double>(passed), 1'100'000.0, 2.0 * kPiece);
}

// A transfer waiting for the budget is released by a new rate (here: none)
// or by its stop token, without the clock moving.
TEST(TransferBudget, AWaitEndsOnANewRateOrAStop) {
  for (bool stop : {false, true}) {
    FakeClock clock(FakeClock::Mode::Frozen);
    TransferBudget budget(clock);
    budget.set_rate(1000);
    ASSERT_TRUE(budget.take(1 << 20));  // a megabyte in debt: a long wait at this rate
    std::stop_source source;
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = budget.take(kPiece, source.get_token()) ? 1 : 0; });
    if (stop) {
      source.request_stop();
    } else {
      budget.set_rate(0);
    }
    waiter.join();
    EXPECT_EQ(outcome.load(), stop ? 0 : 1) << (stop ? "stopped" : "limit lifted");
  }
}

TEST(TransferBudget, PiecesFollowTheRate) {
  TransferBudget budget;
  struct Case {
    std::uint64_t rate;
    std::size_t piece;
  };
  for (auto [rate, piece] : {Case{0, 256 * 1024}, Case{1000, 1024}, Case{4'000'000, 200'000},
                             Case{100'000'000, 256 * 1024}}) {
    budget.set_rate(rate);
    EXPECT_EQ(budget.piece_bytes(), piece) << rate;
  }
}

}  // namespace
}  // namespace tolmo::platform
