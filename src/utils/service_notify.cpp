#include "utils/service_notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>

namespace oska::utils {

void NotifyServiceReady() {
  static std::atomic<bool> sent{false};
  if (sent.exchange(true)) return;
  // The environment stays as it is: children inherit NOTIFY_SOCKET, but the unit accepts
  // notifications from the main process only.
  (void)sd_notify(0, "READY=1");
}

std::chrono::microseconds ServiceWatchdogInterval() {
  std::uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so that a child that inherited the variables never feeds it.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void NotifyServiceAlive() { (void)sd_notify(0, "WATCHDOG=1"); }

}  // namespace oska::utils
