// The agent's side of the service manager's notification protocol: readiness once the agent can
// take tasks, and watchdog keep-alives while it still moves them.
//
// Everything here does nothing when the agent was not started by a service manager that asked
// for notifications (no NOTIFY_SOCKET in the environment): a run by hand, a test, a container.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>

namespace oska::utils {

// Tells the service manager that start-up is complete. Only the first call of the process
// sends; later ones do nothing, so that a reconnection never announces readiness again.
void NotifyServiceReady();

// The interval within which the service manager expects keep-alives from this process; zero
// when it does not watch it.
std::chrono::microseconds ServiceWatchdogInterval();

// One keep-alive.
void NotifyServiceAlive();

}  // namespace oska::utils
