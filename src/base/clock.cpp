/*
 * Provides the real clock as one process-wide instance and a fake clock whose time moves only
 * through Advance. FakeClock keeps all its state under one mutex and one condition variable: Sleep
 * enters itself in the counters, then waits until Advance moves now_ to its wake time or its
 * context ends. Every change of state signals all waiters, so a test blocked in WaitForSleepers or
 * WaitEntered sees a new sleeper at once. Its monotonic time starts one hour past its epoch and
 * moves by the same amounts as its wall time.
 */
#include "base/clock.h"

namespace oska::base {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d, std::string_view) override {
    return SleepFor(ctx, d);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : now_(start), mono_(std::chrono::hours(1)) {}

WallTime FakeClock::Now() {
  MutexLock lock(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() {
  MutexLock lock(mu_);
  return mono_;
}

bool FakeClock::Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d, std::string_view name) {
  // The context's end must wake this sleeper, so it signals our condition variable.
  Context::CallbackId id = 0;
  if (ctx) {
    // If the context is already done, OnDone runs this at once on this thread, before mu_ is taken
    // below, and returns 0.
    id = ctx->OnDone([this] {
      MutexLock lock(mu_);
      cv_.SignalAll();
    });
  }
  bool completed = true;
  {
    MutexLock lock(mu_);
    const WallTime wake = now_ + std::chrono::duration_cast<WallTime::duration>(d);
    ++sleepers_;
    // The iterator is kept so that the decrement after the wait hits the same entry; map iterators
    // stay valid while other names are inserted.
    auto sleeping = sleeping_.try_emplace(std::string(name), 0).first;
    ++sleeping->second;
    // Never decremented, so it counts sleeps begun, unlike sleeping_.
    ++entered_[std::string(name)];
    cv_.SignalAll();
    // A zero or negative `d` gives a wake time at or before now_, so Sleep returns true without
    // waiting, yet still counts as entered.
    while (now_ < wake) {
      // Checked with mu_ held; the OnDone callback needs mu_ to signal, so an end arriving between
      // this check and Wait is not lost.
      if (ctx && ctx->Done()) {
        completed = false;
        break;
      }
      cv_.Wait(mu_);
    }
    --sleepers_;
    --sleeping->second;
    cv_.SignalAll();
  }
  if (ctx) ctx->RemoveOnDone(id);
  return completed;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  cv_.SignalAll();
}

std::size_t FakeClock::Sleepers() {
  MutexLock lock(mu_);
  return sleepers_;
}

std::size_t FakeClock::Sleepers(std::string_view name) {
  MutexLock lock(mu_);
  auto it = sleeping_.find(name);
  return it == sleeping_.end() ? 0 : it->second;
}

int FakeClock::Entered(std::string_view name) {
  MutexLock lock(mu_);
  auto it = entered_.find(name);
  return it == entered_.end() ? 0 : it->second;
}

bool FakeClock::WaitEntered(std::string_view name, int n, std::chrono::nanoseconds timeout) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  MutexLock lock(mu_);
  auto count = [&]() REQUIRES(mu_) {
    auto it = entered_.find(name);
    return it == entered_.end() ? 0 : it->second;
  };
  while (count() < n) {
    // The limit is in real steady time, not this clock's time, so Advance does not shorten it.
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) break;
  }
  return count() >= n;
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::nanoseconds timeout) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  MutexLock lock(mu_);
  while (sleepers_ < n) {
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) break;
  }
  return sleepers_ >= n;
}

}  // namespace oska::base
