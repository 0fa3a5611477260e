#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/channel.h"

namespace oska::base {
namespace {

using namespace std::chrono_literals;

ContextPtr Bg() { return Context::Background(); }

// Waits (bounded, in real time) for the next value a timer's function reported.
template <class T>
T Next(Channel<T>& ch) {
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 5s);
  Received<T> r = ch.Receive(ctx);
  EXPECT_TRUE(r.ok()) << "nothing reported in time";
  return r.ok() ? std::move(r).value() : T{};
}

TEST(TimerTest, FiresOnceAfterTheDelay) {
  FakeClock clock;
  const WallTime start = clock.Now();
  Channel<WallTime> fired(8);
  Timer timer(clock, Bg(), 9s, [&] { ASSERT_TRUE(fired.TrySend(clock.Now()).ok()); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(8s);
  EXPECT_FALSE(timer.Fired());
  clock.Advance(1s);
  EXPECT_EQ(Next(fired) - start, 9s);
  EXPECT_TRUE(timer.Fired());
  EXPECT_FALSE(timer.Stop());
  clock.Advance(1h);
  EXPECT_EQ(fired.Size(), 0u);
}

TEST(TimerTest, StopOrContextBeforeTheDelayKeepsItFromRunning) {
  for (bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context" : "Stop");
    FakeClock clock;
    auto [ctx, cancel] = Context::WithCancel(Bg());
    std::atomic<bool> ran{false};
    {
      Timer timer(clock, ctx, 9s, [&] { ran = true; });
      ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
      if (by_context) {
        cancel();
      } else {
        EXPECT_TRUE(timer.Stop());
        EXPECT_FALSE(timer.Stop());
      }
      // The destructor joins the woken thread; time moving on afterwards changes nothing.
    }
    clock.Advance(1h);
    EXPECT_FALSE(ran);
  }
}

// `fn` takes 20 s of clock time per run, which tells the two modes apart.
struct PeriodicCase {
  const char* name;
  PeriodicMode mode;
  std::chrono::seconds run_time;
  std::vector<std::chrono::seconds> starts;  // run start times after the runner was made
};

TEST(PeriodicRunnerTest, ScheduleOfTheModes) {
  const PeriodicCase cases[] = {
      // first after 10 s, then 60 s after each end (10+20+60 = 90, 90+20+60 = 170)
      {"after end", PeriodicMode::kAfterEnd, 20s, {10s, 90s, 170s}},
      // a fixed beat from the first run: 10, 70, 130
      {"ticker", PeriodicMode::kTicker, 20s, {10s, 70s, 130s}},
      // runs of 130 s miss beats: the one ending at 140 s misses 70 and 130, the next beat is
      // 190; that run ends at 320 and misses 250 and 310, so the third starts at 370
      {"ticker overrun", PeriodicMode::kTicker, 130s, {10s, 190s, 370s}},
  };
  for (const PeriodicCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const WallTime start = clock.Now();
    Channel<WallTime> runs(8);
    int count = 0;
    PeriodicRunner runner(clock, Bg(), {.initial_delay = 10s, .interval = 60s, .mode = c.mode},
                          [&] {
                            ASSERT_TRUE(runs.TrySend(clock.Now()).ok());
                            // The first run takes `run_time`; later ones too, except the last.
                            if (++count < static_cast<int>(c.starts.size())) {
                              clock.Advance(c.run_time);
                            }
                          });
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      if (i > 0) {
        // The previous run has reported and ended; the runner is sleeping towards the next.
        ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
        const auto due = start + c.starts[i] - clock.Now();
        clock.Advance(due - 1s);
        clock.Advance(1s);
      } else {
        ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
        clock.Advance(c.starts[0]);
      }
      EXPECT_EQ(Next(runs) - start, c.starts[i]) << "run " << i;
      if (i + 1 < c.starts.size()) {
        // Let the run finish before the clock is read again.
        ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
      }
    }
    runner.Stop();
    EXPECT_EQ(runs.Size(), 0u);
  }
}

TEST(PeriodicRunnerTest, StopsOnContextAndChecksItBeforeEveryRun) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Bg());
  std::atomic<int> runs{0};
  Channel<int> ran(8);
  // With no interval the sleep never blocks, so only the check before each run can stop it.
  PeriodicRunner runner(clock, ctx, {.interval = 0s}, [&, c = cancel] {
    (void)ran.TrySend(++runs);
    c();
  });
  EXPECT_EQ(Next(ran), 1);
  runner.Stop();
  EXPECT_EQ(runs, 1);

  // A parent ending mid-sleep wakes and ends the loop.
  auto [parent, cancel_parent] = Context::WithCancel(Bg());
  std::atomic<int> ticks{0};
  PeriodicRunner ticker(clock, parent, {.interval = 60s, .mode = PeriodicMode::kTicker},
                        [&] { ++ticks; });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  cancel_parent();
  ticker.Stop();
  EXPECT_EQ(ticks, 1);
}

TEST(PeriodicRunnerTest, ThrowingRunEndsTheLoopAndIsReported) {
  FakeClock clock;
  Channel<std::string> reports(1);
  std::atomic<int> runs{0};
  PeriodicRunner runner(
      clock, Bg(), {.interval = 1s},
      [&] {
        ++runs;
        throw std::runtime_error("broken");
      },
      [&](const std::string& what, const std::string&) { (void)reports.TrySend(what); });
  EXPECT_EQ(Next(reports), "broken");
  runner.Stop();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace oska::base
