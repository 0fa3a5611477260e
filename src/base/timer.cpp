/*
 * Runs one-shot and periodic callbacks on threads of their own, timed by the injected Clock. Each
 * object derives a cancellable child context, so Stop or the destructor cuts its sleep short by
 * cancelling it. Timer moves out of kPending at most once under its mutex, so stopping and firing
 * cannot both happen. Exceptions from the callback go through RunGuarded to a handler that
 * defaults to a standard-error print.
 */
#include "base/timer.h"

#include <cstdio>

#include "base/posix.h"

namespace oska::base {

namespace {

PanicHandler OrPrint(PanicHandler handler, const char* what) {
  if (handler) return handler;
  return [what](const std::string& text, const std::string& stack) {
    std::fprintf(stderr, "%s ended by a failure: %s\n%s", what, text.c_str(), stack.c_str());
  };
}

}  // namespace

Timer::Timer(Clock& clock, const ContextPtr& ctx, std::chrono::nanoseconds delay,
             std::function<void()> fn, PanicHandler on_panic, std::string_view name) {
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
  thread_ = std::thread([this, &clock, delay, name, fn = std::move(fn),
                         on_panic = OrPrint(std::move(on_panic), "timer")] {
    NameThisThread(name.empty() ? "timer" : name);
    // A false Sleep ends the thread without running fn.
    if (!clock.Sleep(ctx_, delay, name)) return;
    {
      // Stop and firing race here; whichever takes the lock first wins.
      MutexLock lock(mu_);
      // The Done check covers a parent context that ended just as the sleep finished.
      if (state_ != State::kPending || ctx_->Done()) return;
      state_ = State::kFired;
    }
    RunGuarded(fn, on_panic);
  });
}

Timer::~Timer() {
  Stop();
  // Stop comes first so that a pending sleep is cut short; join then waits out any fn that is
  // already running.
  thread_.join();
}

bool Timer::Stop() {
  bool stopped = false;
  {
    MutexLock lock(mu_);
    if (state_ == State::kPending) {
      state_ = State::kStopped;
      stopped = true;
    }
  }
  // Wakes the sleeping thread; `fn`, once started, runs on under its own contexts.
  if (stopped) cancel_();
  return stopped;
}

bool Timer::Fired() {
  MutexLock lock(mu_);
  return state_ == State::kFired;
}

void RunPeriodically(Clock& clock, const ContextPtr& ctx, const PeriodicOptions& options,
                     const std::function<void()>& fn) {
  if (options.initial_delay.count() > 0 && !clock.Sleep(ctx, options.initial_delay, options.name)) {
    return;
  }
  const auto interval = std::chrono::duration_cast<WallTime::duration>(options.interval);
  // Ticks count from before the first run. With a 10s interval, a 3s run sleeps 7s; a 25s run
  // drops ticks 10 and 20 and waits 5s for tick 30.
  WallTime next_tick = clock.Now() + interval;
  while (!ctx->Done()) {
    fn();
    std::chrono::nanoseconds wait = options.interval;
    if (options.mode == PeriodicMode::kTicker && interval.count() > 0) {
      const WallTime now = clock.Now();
      while (next_tick <= now) next_tick += interval;  // drop the ticks missed while fn ran
      // A clock set back must not stall the beat for longer than one interval.
      wait = std::min<std::chrono::nanoseconds>(next_tick - now, options.interval);
      // next_tick becomes the tick after the one slept to; when wait was capped, the beat restarts
      // from now.
      next_tick = now + wait + interval;
    }
    if (!clock.Sleep(ctx, wait, options.name)) return;
  }
}

PeriodicRunner::PeriodicRunner(Clock& clock, const ContextPtr& ctx, PeriodicOptions options,
                               std::function<void()> fn, PanicHandler on_panic) {
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
  // thread_ is guarded by join_mu_, which Stop also takes before joining, so it is assigned under
  // that lock.
  MutexLock lock(join_mu_);
  thread_ = std::thread([this, &clock, options, fn = std::move(fn),
                         on_panic = OrPrint(std::move(on_panic), "periodic runner")] {
    NameThisThread(options.name.empty() ? "periodic" : options.name);
    RunGuarded([&] { RunPeriodically(clock, ctx_, options, fn); }, on_panic);
  });
}

PeriodicRunner::~PeriodicRunner() { Stop(); }

void PeriodicRunner::Stop() {
  // Cancel first so that the loop's sleep ends; the lock then makes concurrent Stops join at most
  // once.
  cancel_();
  MutexLock lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace oska::base
