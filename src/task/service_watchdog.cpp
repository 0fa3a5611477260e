/*
 * Feeds keep-alives from a PeriodicRunner: each Pass asks the current probe whether the agent is
 * alive, sends a keep-alive only when it gets empty text, and holds it back otherwise. The wedged
 * flag makes a stop and a resume each log once, not at every pass.
 */
#include "task/service_watchdog.h"

#include <utility>

#include "utils/service_notify.h"

namespace oska::task {

ServiceWatchdog::ServiceWatchdog(std::chrono::nanoseconds interval, log::Logger logger,
                                 std::function<void()> keep_alive, base::Clock& clock)
    : interval_(interval),
      logger_(std::move(logger)),
      keep_alive_(std::move(keep_alive)),
      clock_(clock) {}

ServiceWatchdog::~ServiceWatchdog() {
  if (runner_) runner_->Stop();
}

void ServiceWatchdog::Watch(Probe probe) {
  base::MutexLock lock(mu_);
  probe_ = std::move(probe);
}

void ServiceWatchdog::Start(const base::ContextPtr& ctx) {
  runner_ = std::make_unique<base::PeriodicRunner>(
      clock_, ctx, base::PeriodicOptions{.interval = interval_ / 3, .name = "watchdog"},
      [this] { (void)Pass(); },
      [this](const std::string& what, const std::string& stack) {
        logger_.Errorf("panic during serviceWatchdog recover:{},stackTrace:{}", what, stack);
      });
}

bool ServiceWatchdog::Pass() {
  Probe probe;
  {
    base::MutexLock lock(mu_);
    // The probe is copied, then called outside the lock, so a slow probe does not hold up Watch.
    probe = probe_;
  }
  // A pass may take as long as the whole interval before the agent counts as wedged; by then
  // the manager has seen no keep-alive for up to one more interval and restarts it.
  const std::string wrong = probe ? probe(interval_) : std::string();
  bool was_wedged;
  {
    base::MutexLock lock(mu_);
    was_wedged = wedged_;
    wedged_ = !wrong.empty();
  }
  if (!wrong.empty()) {
    if (!was_wedged) logger_.Errorf("watchdog keep-alives stop: {}", wrong);
    return false;
  }
  if (was_wedged) logger_.Warn("watchdog keep-alives resume");
  keep_alive_();
  return true;
}

std::unique_ptr<ServiceWatchdog> RegisterServiceWatchdogMust(const log::Logger& logger,
                                                             const base::ContextPtr& ctx) {
  const auto interval = utils::ServiceWatchdogInterval();
  // A non-positive interval means no watchdog: null is returned and nothing starts.
  if (interval.count() <= 0) return nullptr;
  auto watchdog = std::make_unique<ServiceWatchdog>(interval, logger, utils::NotifyServiceAlive);
  watchdog->Start(ctx);
  return watchdog;
}

}  // namespace oska::task
