// The signal context of `start`: the first SIGINT or SIGTERM cancels it, a second one ends the
// process at once with exit status 1.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace oska::commands {

// Blocks SIGINT and SIGTERM in the calling thread, which must be the main thread before any
// other thread starts, so that every thread inherits the mask and only our waiter sees them.
void BlockTerminationSignals();

// Owns the thread that waits for the signals; joins it on destruction.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  void Loop();

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace oska::commands
