// Clock: the agent's view of time, injected into everything that waits on a timer (heartbeat,
// retry ticker, reminders) so that tests can drive hours of timers in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"

namespace oska::base {

using WallTime = std::chrono::system_clock::time_point;
// Time that only moves forward: durations and deadlines, unaffected by changes of the wall clock.
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (time stamps, log lines, files).
  virtual WallTime Now() = 0;
  // Monotonic time (how long something took, when a limit ends).
  virtual MonoTime Monotonic() = 0;
  // Sleeps for `d` of this clock's time unless `ctx` ends first; true when the full time passed.
  // `name` says which loop sleeps ("queue", "retry", ...), so that a test driving a FakeClock
  // can step one loop without telling the loops apart by the length of their sleeps.
  virtual bool Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d,
                     std::string_view name = {}) = 0;
};

// The real clock; a process-wide instance.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance() passes their wake time. It
// counts sleepers by name: how many sleep now, and how many sleeps of a name have begun.
// Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::hours(24 * 365 * 50)));

  WallTime Now() override;
  // Starts at an arbitrary point and moves with Advance, as the wall time does.
  MonoTime Monotonic() override;
  bool Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d,
             std::string_view name = {}) override;

  void Advance(std::chrono::nanoseconds d);
  // Number of threads currently inside Sleep(), of every name or of `name`.
  std::size_t Sleepers();
  std::size_t Sleepers(std::string_view name);
  // Waits (in real time, at most `timeout`) until at least `n` threads sleep; true on success.
  bool WaitForSleepers(std::size_t n, std::chrono::nanoseconds timeout);
  // Sleeps named `name` begun so far, and a bounded wait (real time) until there are `n`.
  int Entered(std::string_view name);
  bool WaitEntered(std::string_view name, int n, std::chrono::nanoseconds timeout);

 private:
  Mutex mu_;
  CondVar cv_;
  WallTime now_ GUARDED_BY(mu_);
  MonoTime mono_ GUARDED_BY(mu_);
  std::size_t sleepers_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::size_t, std::less<>> sleeping_ GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> entered_ GUARDED_BY(mu_);
};

}  // namespace oska::base
