// Timers on the injected Clock, each on a thread of its own that is joined when it stops.
//
// - Timer: runs `fn` once, `delay` after it was made, unless Stop() or the context comes first.
// - PeriodicRunner: runs `fn` repeatedly, either `interval` after each run has ended
//   (kAfterEnd), or on a fixed beat of `interval` (kTicker; ticks missed while `fn` ran long
//   are dropped, not made up). The context (and Stop) is checked before every run; a run in
//   progress is never interrupted.
//
// An exception escaping `fn` ends the timer's thread, reported through `on_panic` (or written
// to standard error), like a panic in a long-running loop.
//
// Ownership: the creator owns the object; the destructor stops it and joins its thread, which
// waits for a run in progress. `fn` must not destroy its own timer. The Clock must outlive it.
// Thread-safety: Stop and the queries may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/guard.h"
#include "base/mutex.h"

namespace oska::base {

class Timer {
 public:
  // `name` names the timer's sleep on the Clock (a string literal: it is kept).
  Timer(Clock& clock, const ContextPtr& ctx, std::chrono::nanoseconds delay,
        std::function<void()> fn, PanicHandler on_panic = nullptr, std::string_view name = {});
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Keeps `fn` from running. True when this call stopped it; false when it had already
  // started (or the timer was already stopped). Does not wait for a running `fn`.
  bool Stop();
  // True once `fn` has started.
  bool Fired();

 private:
  enum class State { kPending, kFired, kStopped };

  Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::kPending;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

enum class PeriodicMode {
  kAfterEnd,  // the next run starts `interval` after the previous one ended
  kTicker,    // runs start on a fixed beat of `interval` counted from the first run
};

struct PeriodicOptions {
  // Wait before the first run.
  std::chrono::nanoseconds initial_delay{0};
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  PeriodicMode mode = PeriodicMode::kAfterEnd;
  // Names the loop's sleeps on the Clock.
  std::string_view name;
};

// Runs the periodic loop on the calling thread until `ctx` ends. Exceptions from `fn` propagate.
void RunPeriodically(Clock& clock, const ContextPtr& ctx, const PeriodicOptions& options,
                     const std::function<void()>& fn);

class PeriodicRunner {
 public:
  PeriodicRunner(Clock& clock, const ContextPtr& ctx, PeriodicOptions options,
                 std::function<void()> fn, PanicHandler on_panic = nullptr);
  PeriodicRunner(const PeriodicRunner&) = delete;
  PeriodicRunner& operator=(const PeriodicRunner&) = delete;
  ~PeriodicRunner();

  // Ends the loop and joins its thread (after a run in progress). Not from inside `fn`.
  void Stop();

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);
};

}  // namespace oska::base
