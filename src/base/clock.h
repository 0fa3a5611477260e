// Clock: the agent's view of time, injected into everything that waits on a timer (heartbeat,
// retry ticker, reminders) so that tests can drive hours of timers in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"
#include "base/mutex.h"

namespace oska::base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (time stamps, log lines, files).
  virtual WallTime Now() = 0;
  // Sleeps for `d` of this clock's time unless `ctx` ends first; true when the full time passed.
  virtual bool Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clock; a process-wide instance.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance() passes their wake time.
// Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::hours(24 * 365 * 50)));

  WallTime Now() override;
  bool Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  // Number of threads currently inside Sleep().
  std::size_t Sleepers();
  // Waits (in real time, at most `timeout`) until at least `n` threads sleep; true on success.
  bool WaitForSleepers(std::size_t n, std::chrono::nanoseconds timeout);

 private:
  Mutex mu_;
  CondVar cv_;
  WallTime now_ GUARDED_BY(mu_);
  std::size_t sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace oska::base
