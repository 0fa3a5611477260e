/*
 * Tests FakeClock, whose time moves only through Advance, and SystemClock's Sleep. Sleep returns
 * true when the full duration passed and false when its context ended. WaitForSleepers holds the
 * test until the sleeper thread is parked, so Advance cannot run before Sleep starts.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace oska::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeIsAdvancedFarEnough) {
  FakeClock clock;
  const WallTime start = clock.Now();
  bool completed = false;
  std::thread sleeper([&] { completed = clock.Sleep(Context::Background(), 60s); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(59s);
  // At 59 s the sleeper is still one second short, so it stays counted.
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(completed);
  EXPECT_EQ(clock.Now() - start, 60s);
}

TEST(FakeClockTest, CancelEndsSleep) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool completed = true;
  std::thread sleeper([&, c = ctx] { completed = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  cancel();
  sleeper.join();
  EXPECT_FALSE(completed);
}

TEST(SystemClockTest, SleepReturnsFalseOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(SystemClock().Sleep(ctx, 1h));
  EXPECT_TRUE(SystemClock().Sleep(Context::Background(), 1ms));
}

}  // namespace
}  // namespace oska::base
