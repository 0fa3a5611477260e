// The signal context of `start`: what each signal does, and that its owner stops its thread
// without any signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "commands/signals.h"

namespace oska::commands {
namespace {

using namespace std::chrono_literals;

// Every test builds its context before any other thread of the test exists, so that the signals
// it sends to the process stay pending for the context's thread alone.
TEST(SignalContextTest, StopsWithoutASignal) {
  bool hung_up = false;
  {
    SignalContext signals([&] { hung_up = true; });
    EXPECT_FALSE(signals.ctx()->Done());
  }  // the destructor wakes the sleeping thread and joins it
  EXPECT_FALSE(hung_up);
}

TEST(SignalContextTest, HangupRunsTheActionAndATerminationSignalCancels) {
  for (int termination : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(termination == SIGTERM ? "SIGTERM" : "SIGINT");
    std::promise<void> hung_up;
    auto hung_up_seen = hung_up.get_future();
    SignalContext signals([&] { hung_up.set_value(); });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_EQ(hung_up_seen.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(signals.ctx()->Done()) << "SIGHUP must not stop the agent";

    ASSERT_EQ(::kill(::getpid(), termination), 0);
    signals.ctx()->Wait();
    EXPECT_TRUE(signals.ctx()->Done());
  }
}

void SignalTwice(int first, int second) {
  SignalContext signals;
  ::kill(::getpid(), first);
  signals.ctx()->Wait();
  ::kill(::getpid(), second);
  for (;;) ::pause();  // the signal thread ends the process
}

TEST(SignalContextDeathTest, ASecondTerminationSignalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalTwice(SIGTERM, SIGTERM), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(SignalTwice(SIGTERM, SIGINT), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace oska::commands
