// Feeds the service manager's watchdog while the agent's message path still moves work, so that
// a wedged agent (a consumer or the queue loop stuck, or ended by a panic) is restarted instead
// of sitting connected and silent.
//
// Until the dispatcher exists every pass feeds the watchdog: start-up waits for the broker and
// is bounded by the unit's start time-out, not by the watchdog.
//
// Ownership: the caller keeps the ServiceWatchdog for the life of the run; destroying it ends
// the passes. The probe must stay valid until then.
// Thread-safety: Watch and Pass may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "log/logger.h"

namespace oska::task {

class ServiceWatchdog {
 public:
  // Empty text while alive; otherwise what is wrong. Called with the longest pass allowed.
  using Probe = std::function<std::string(std::chrono::nanoseconds limit)>;

  // `interval` is the service manager's watchdog interval; `keep_alive` sends one keep-alive.
  ServiceWatchdog(std::chrono::nanoseconds interval, log::Logger logger,
                  std::function<void()> keep_alive, base::Clock& clock = base::SystemClock());
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;
  ~ServiceWatchdog();

  // Judges liveness by `probe` from now on.
  void Watch(Probe probe);
  // Passes three times per interval until `ctx` ends, on a thread of its own.
  void Start(const base::ContextPtr& ctx);
  // One pass now: a keep-alive when alive. True when it sent one.
  bool Pass();

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  const std::chrono::nanoseconds interval_;
  log::Logger logger_;
  std::function<void()> keep_alive_;
  base::Clock& clock_;
  base::Mutex mu_;
  Probe probe_ GUARDED_BY(mu_);
  bool wedged_ GUARDED_BY(mu_) = false;
  std::unique_ptr<base::PeriodicRunner> runner_;
};

// The watchdog of this process, started under `ctx`: null when the service manager does not
// watch the agent.
std::unique_ptr<ServiceWatchdog> RegisterServiceWatchdogMust(const log::Logger& logger,
                                                             const base::ContextPtr& ctx);

}  // namespace oska::task
