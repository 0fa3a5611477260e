// `oska-agent status` and the agent's side of it: the control socket the running agent serves,
// fed from the parts of the run, and the command that asks it.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "commands/commands.h"
#include "config/options.h"
#include "control/control_socket.h"
#include "control/status.h"
#include "log/logger.h"

namespace oska::commands {

// Exit statuses of `status` besides 0 (answered) and 1 (any other failure).
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusDenied = 4;

// The status views over a run's parts. The views read `state` (dispatcher, heartbeat) when
// called, so the server serving them must stop before those parts are torn down.
control::StatusSources StatusSourcesOf(const config::AgentOptions& options, RunState& state,
                                       base::WallTime started);

// Serves the status of the run on the control socket below the install root until `ctx` ends;
// null (after one log line) when the socket cannot be set up: the agent runs on without it.
std::unique_ptr<control::ControlServer> StartControlSocket(const base::ContextPtr& ctx,
                                                           control::StatusSources sources,
                                                           const log::Logger& logger);

// The `status` command: asks the running agent and prints its answer, as text or as one JSON
// object. `audit_lines` > 0 adds the audit log's last lines. Returns the exit status.
int StatusRun(bool as_json, int audit_lines);

}  // namespace oska::commands
