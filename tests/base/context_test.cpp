/*
 * Exercises Context cancellation trees, deadlines and done-callbacks, then WaitGroup. WithCancel
 * and WithTimeout each return a new context with its cancel function, and cancelling a context
 * reaches its descendants but not its parent. Deadline tests rely on a deadline thread that runs
 * OnDone callbacks after marking the context done, so they wait on a promise set from a callback.
 * WaitGroup is driven by real threads: Add is called before each thread starts, Done is called
 * inside it, and waits are bounded so a hang fails the test instead of stalling it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/wait_group.h"

namespace oska::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  // Three generations, so that cancelling the middle one shows which way cancellation travels.
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  // Err holds the reason text once the context is done; a running context has no Err, as
  // WaitForTimesOutWhileRunning checks.
  EXPECT_EQ(grandchild->Err()->text(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(parent->Done());
}

TEST(ContextTest, ChildOfCancelledParentIsBornDone) {
  // WithCancel accepts a null parent here.
  auto [parent, cancel] = Context::WithCancel(nullptr);
  cancel();
  // The parent has already ended, so the child is done as soon as it is made, without its own
  // cancel being called.
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, DeadlineEndsContextWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // The callbacks run on the deadline thread right after the context is marked done, so wait
  // for the callback itself rather than for Done().
  std::promise<void> fired;
  ctx->OnDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
}

TEST(ContextTest, ZeroTimeoutIsAlreadyExpired) {
  // A zero timeout gives a context that is already done when WithTimeout returns, with no wait on
  // the deadline thread.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 50ms);
  // The child asks for an hour but gets the parent's earlier 50 ms deadline, so WaitFor(5s)
  // returns true well inside its bound.
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
}

TEST(ContextTest, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // While the context still runs, WaitFor returns false at its timeout and Err stays empty.
  EXPECT_FALSE(ctx->WaitFor(10ms));
  EXPECT_FALSE(ctx->Err().has_value());
}

TEST(ContextTest, CancelWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread waiter([c = ctx] { c->Wait(); });
  // The sleep gives the waiter time to block in Wait, so cancel has to wake a sleeping thread
  // rather than just set a flag.
  std::this_thread::sleep_for(10ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(ctx->Done());
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto id = ctx->OnDone([&] { ran = true; });
  // OnDone returns an id; removing that id before the end means cancel must skip the callback.
  ctx->RemoveOnDone(id);
  cancel();
  EXPECT_FALSE(ran);
  // Registered after the end: runs at once.
  ctx->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulateInParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // Each of the 10,000 children is cancelled at once, and its cancel has to unregister it from the
  // parent.
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = Context::WithTimeout(parent, 1h);
    c();
  }
  // Dropped children removed their callbacks; cancelling the parent must still work quickly.
  cancel();
  EXPECT_TRUE(parent->Done());
}

TEST(WaitGroupTest, WaitsForAllDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Add runs before the thread starts, so the count can never drop to zero while threads are
    // still uncounted.
    wg.Add();
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(5s));
  EXPECT_EQ(finished, 4);
  for (auto& t : threads) t.join();
  // An Add after the group has drained makes WaitFor time out again; Done brings the count back to
  // zero, so Wait returns at once.
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  wg.Wait();
}

}  // namespace
}  // namespace oska::base
