// The signal context of `start`: the first SIGINT or SIGTERM cancels it, a second one ends the
// process at once with exit status 1. SIGHUP, which would end a daemon by default, only calls
// the hang-up action (the agent opens its log files again, for outside log rotation).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/posix.h"

namespace oska::commands {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, which must be the main thread before any
// other thread starts, so that every thread inherits the mask and only our waiter sees them.
void BlockTerminationSignals();

// Owns the thread that waits for the signals; joins it on destruction. The thread sleeps until a
// signal comes or the owner stops it: no periodic wake-up while the agent idles.
class SignalContext {
 public:
  // `on_hangup` runs on the signal thread at every SIGHUP.
  explicit SignalContext(std::function<void()> on_hangup = {});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  void Loop();
  // Waits for the next signal or the stop; 0 when woken without a signal.
  int NextSignal();

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::function<void()> on_hangup_;
  std::atomic<bool> stopping_{false};
  base::UniqueFd signal_fd_;  // reports the blocked signals while they are pending
  base::UniqueFd stop_fd_;    // an eventfd written once by the destructor
  std::thread thread_;
};

}  // namespace oska::commands
