// The recovery stage: work left in the store (tasks to run again, results to send again or
// waiting for acknowledgements) is fed back into intake, once at start-up and then on the retry
// ticker every 20 seconds; and the periodic refresh of the local CVE list, armed once.
//
// Thread-safety: Pass may run on any thread (start-up, the ticker); mu_ guards the refresh timer
// and is never held across a pass.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/timer.h"
#include "log/logger.h"
#include "msg/pool/message_channel.h"
#include "store/service.h"

namespace oska::pool {

class Recovery {
 public:
  struct Wiring {
    std::shared_ptr<store::Service> store;
    // Where recovered records go: intake's channel, and whether it is closed.
    std::shared_ptr<MessageChannel> intake;
    std::function<bool()> intake_closed;
    // Submitters waiting on the worker pool (negative without a pool): a pass takes nothing in
    // while the pool is that busy.
    std::function<int()> waiting;
    // The CVE-list refresh the timer runs; nothing when empty.
    std::function<void(const base::ContextPtr&)> refresh;
    base::Clock* clock = nullptr;
    base::Random* random = nullptr;
    log::Logger log;
  };

  explicit Recovery(Wiring wiring) : w_(std::move(wiring)) {}

  // One pass over the store.
  base::Status Pass();
  // Runs a pass on every tick of the retry ticker until `ctx` ends.
  void RunTicker(const base::ContextPtr& ctx);
  // Arms the refresh timer (once; later calls do nothing).
  void ArmRefresh(const base::ContextPtr& ctx);
  // Stops the refresh timer, waiting for a refresh in progress.
  void Stop();

 private:
  const Wiring w_;
  base::Mutex mu_;
  std::unique_ptr<base::Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace oska::pool
