/*
 * Tests WorkerPool, which Create builds from options. Capacity bounds how many tasks run at once.
 * max_blocking bounds how many submitters may wait for a slot before Submit fails as overloaded,
 * and nonblocking makes a full pool fail at once. idle_timeout ends idle workers, and
 * panic_handler receives what a task throws. Gate holds tasks on a shared future until it is
 * opened, so a test can fill the pool, read Running, Waiting and Free, then let everything go.
 * Eventually polls those counters because other threads change them.
 */
#include "base/worker_pool.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace oska::base {
namespace {

using oska::testing::Eventually;

using namespace std::chrono_literals;

// A task body that holds its worker until the gate opens (bounded, so a failing test ends).
class Gate {
 public:
  // Opens every task made by this gate at once; it may be called only once, since a second
  // set_value throws.
  void Open() { promise_.set_value(); }
  std::function<void()> Task(std::atomic<int>* ran = nullptr) {
    // Each task holds its own copy of the shared future, so any number of tasks wait on the one
    // promise.
    return [future = future_, ran] {
      // The wait is bounded: if a test fails before Open, its tasks still end after ten seconds
      // and the pool can shut down.
      future.wait_for(10s);
      if (ran) ++*ran;
    };
  }

 private:
  std::promise<void> promise_;
  // Declared after promise_, so promise_ is already constructed when get_future is called on it.
  std::shared_future<void> future_ = promise_.get_future().share();
};

std::unique_ptr<WorkerPool> MakePool(int capacity, int max_blocking) {
  auto pool = WorkerPool::Create({.capacity = capacity, .max_blocking = max_blocking});
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(pool.ok());
  return std::move(pool).value();
}

TEST(WorkerPoolTest, RejectsInvalidSize) {
  // Zero and negative capacities both fail in Create with the same text.
  for (int capacity : {0, -1}) {
    auto pool = WorkerPool::Create({.capacity = capacity});
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().text(), kPoolInvalidSizeText);
  }
}

TEST(WorkerPoolTest, NeverRunsMoreThanCapacityAndBlocksSubmitters) {
  auto pool = MakePool(3, 0);
  Gate gate;
  std::atomic<int> active{0}, peak{0}, ran{0};
  auto task = [&, inner = gate.Task(&ran)] {
    int now = ++active;
    int seen = peak.load();
    // A lock-free maximum: the loop retries until peak is at least now, and compare_exchange_weak
    // reloads seen each time it fails.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    inner();
    --active;
  };
  std::thread submitter([&] {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(pool->Submit(task).ok());
  });
  // Three tasks hold the three slots and the fourth Submit blocks the submitter thread; a
  // max_blocking of 0 does not refuse that waiter.
  ASSERT_TRUE(Eventually([&] { return active == 3 && pool->Waiting() == 1; }));
  EXPECT_EQ(pool->Running(), 3);
  EXPECT_EQ(pool->Free(), 0);
  EXPECT_EQ(pool->Cap(), 3);
  gate.Open();
  submitter.join();
  ASSERT_TRUE(Eventually([&] { return ran == 8; }));
  // peak shows that no moment had more than three tasks inside their bodies.
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(pool->Waiting(), 0);
}

TEST(WorkerPoolTest, OverloadBeyondBlockedSubmitterLimit) {
  auto pool = MakePool(1, 2);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit(gate.Task(&ran)).ok());
  std::vector<std::thread> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.emplace_back([&] { EXPECT_TRUE(pool->Submit(gate.Task(&ran)).ok()); });
  }
  // One task runs and two submitters wait, which fills max_blocking = 2.
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 2; }));

  // A third submitter that would have to wait is refused at once instead of blocking.
  Status over = pool->Submit(gate.Task(&ran));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), kPoolOverloadText);

  gate.Open();
  for (auto& t : blocked) t.join();
  ASSERT_TRUE(Eventually([&] { return ran == 3; }));
}

TEST(WorkerPoolTest, NonblockingFailsWhenFull) {
  auto pool = WorkerPool::Create({.capacity = 1, .nonblocking = true});
  ASSERT_TRUE(pool.ok());
  Gate gate;
  ASSERT_TRUE((*pool)->Submit(gate.Task()).ok());
  // With nonblocking set, the second Submit fails at once with the overload text instead of
  // waiting for the slot.
  Status s = (*pool)->Submit(gate.Task());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kPoolOverloadText);
  // Opening the gate lets the held task end before the pool is destroyed.
  gate.Open();
}

TEST(WorkerPoolTest, TuneUpReleasesSubmittersTuneDownHoldsNewWork) {
  auto pool = MakePool(1, 0);
  Gate first, second, third;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit(first.Task(&ran)).ok());
  std::thread blocked([&] { EXPECT_TRUE(pool->Submit(second.Task(&ran)).ok()); });
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));

  // A capacity of zero is not accepted, so Tune leaves the cap at 1.
  pool->Tune(0);  // ignored
  EXPECT_EQ(pool->Cap(), 1);
  // Raising the cap gives the new slot to the blocked submitter, so its thread can return.
  pool->Tune(2);
  blocked.join();
  EXPECT_EQ(pool->Running(), 2);

  // Down to 1 with two running: a new task waits until both have ended, not just one.
  pool->Tune(1);
  EXPECT_EQ(pool->Cap(), 1);
  EXPECT_EQ(pool->Free(), 0);
  std::atomic<bool> third_submitted{false};
  std::thread late([&] {
    EXPECT_TRUE(pool->Submit(third.Task(&ran)).ok());
    third_submitted = true;
  });
  // The cap is now 1 but two tasks still run, so the third submitter waits.
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));
  first.Open();
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  // After first ends, the one task still running fills the reduced cap by itself, so third stays
  // blocked.
  ASSERT_TRUE(Eventually([&] { return pool->Running() == 1; }));
  EXPECT_FALSE(third_submitted);
  EXPECT_EQ(pool->Waiting(), 1);
  second.Open();
  late.join();
  third.Open();
  ASSERT_TRUE(Eventually([&] { return ran == 3; }));
}

TEST(WorkerPoolTest, ReleaseRefusesNewWorkAndLetsRunningFinish) {
  auto pool = MakePool(1, 0);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit(gate.Task(&ran)).ok());
  Status blocked_result;
  std::thread blocked([&] { blocked_result = pool->Submit(gate.Task(&ran)); });
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));

  // Release is called twice; the second call changes nothing visible, and the blocked submitter
  // wakes with the closed error.
  pool->Release();
  pool->Release();
  blocked.join();
  EXPECT_TRUE(pool->IsClosed());
  for (const Status& s : {blocked_result, pool->Submit([] {})}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), kPoolClosedText);
  }
  // Release does not cut short the task already running.
  EXPECT_EQ(pool->Running(), 1);
  pool->Tune(5);  // ignored once closed
  EXPECT_EQ(pool->Cap(), 1);

  gate.Open();
  // WaitAllEnded returns true once every worker has finished, within its bound.
  EXPECT_TRUE(pool->WaitAllEnded(5s));
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPoolTest, ThrowingTaskIsReportedAndPoolGoesOn) {
  Mutex mu;
  std::vector<std::string> reports;
  auto pool = WorkerPool::Create(
      {.capacity = 1, .panic_handler = [&](const std::string& what, const std::string&) {
         MutexLock lock(mu);
         reports.push_back(what);
       }});
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE((*pool)->Submit([] { throw std::runtime_error("boom"); }).ok());
  // A thrown value that is not a std::exception is reported as "unknown exception".
  ASSERT_TRUE((*pool)->Submit([] { throw 7; }).ok());
  std::promise<void> done;
  ASSERT_TRUE((*pool)->Submit([&] { done.set_value(); }).ok());
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // Running can lag slightly behind the end of the last task, hence Eventually.
  ASSERT_TRUE(Eventually([&] { return (*pool)->Running() == 0; }));
  MutexLock lock(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{"boom", "unknown exception"}));
}

TEST(WorkerPoolTest, IdleWorkersEndAndAreJoined) {
  // Workers idle for 5 ms end, so WaitAllEnded sees them all ended and joined.
  auto pool = WorkerPool::Create({.capacity = 4, .idle_timeout = 5ms});
  ASSERT_TRUE(pool.ok());
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*pool)->Submit([&] { ++ran; }).ok());
  EXPECT_TRUE((*pool)->WaitAllEnded(5s));
  EXPECT_EQ(ran, 4);
  // The pool still serves after its workers have gone.
  ASSERT_TRUE((*pool)->Submit([&] { ++ran; }).ok());
  EXPECT_TRUE((*pool)->WaitAllEnded(5s));
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace oska::base
