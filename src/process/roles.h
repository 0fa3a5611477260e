// The child-process roles. The agent starts its own executable again under a role name
// (LaunchRole) for the lifecycle actions that must outlive the service that orders them:
// restarting it, replacing its package, uninstalling it, stopping it for the OS-upgrade module.
//
// RegisterAgentProcess is the first thing main does: when argv[0]'s base name is a role name the
// role runs (its command line is never parsed further) and its exit code comes back for main to
// return; otherwise nothing happens and start-up goes on.
//
// Each role logs to a file of its own (var/log/logs/<role>/<role>.log under the install root)
// and runs every command through the CommandRunner it is given.
//
// Thread-safety: the roles run on the main thread of a short-lived process; RunRole may be
// called from any thread as long as the RoleEnv it is given outlives the call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "log/logger.h"
#include "utils/command_runner.h"

namespace oska::process {

inline constexpr std::string_view kAgentUninstall = "agentUninstall";
inline constexpr std::string_view kAgentUpdate = "agentUpdate";
inline constexpr std::string_view kAgentRestart = "agentRestart";
inline constexpr std::string_view kOsToolsSwitch = "ostoolsSwitch";

// The update role's steps (the package update, the service manager's reload, the restart) each
// run within their own time limit, so the role ends within kAgentUpdateRoleLimit of its start:
// whoever waits for its restart waits at least that long.
inline constexpr std::chrono::seconds kAgentUpdateStepLimit{300};
inline constexpr int kAgentUpdateSteps = 3;
inline constexpr std::chrono::seconds kAgentUpdateRoleLimit =
    kAgentUpdateStepLimit * kAgentUpdateSteps;

// Set in the environment of the update role's package transaction. The package's scriptlets
// then leave the service alone: the role restarts it once, after the transaction and the
// manager's reload, instead of the upgrade's own restart cutting into the transaction and the
// role restarting it a second time. A plain upgrade by an administrator has no such variable
// and restarts the service from the scriptlet.
inline constexpr std::string_view kUpdateRoleEnv = "OSKA_AGENT_UPDATE_ROLE";

// The monitoring plug-in is installed beside the agent, not under its install root.
inline constexpr std::string_view kMonitorRemoveScript =
    "/opt/oska-plugin-monitor/remove_node_exporter.sh";

// What a role touches: its logger, the command runner and the clock of its pauses.
struct RoleEnv {
  log::Logger logger;
  std::shared_ptr<utils::CommandRunner> runner;
  base::Clock* clock = &base::SystemClock();
};

// True when `name` is one of the four roles.
bool IsRoleName(std::string_view name);

// The log file of a role under the current install root.
std::string RoleLogPath(std::string_view role);

// Runs role `role` with the arguments after argv[0] and returns its exit code. A failure that
// escapes a role is logged as "panic during submitTask recover:%v,stackTrace:%v" and gives 1
// for agentUpdate, 0 for the others. `role` must be a role name.
int RunRole(std::string_view role, const std::vector<std::string>& args, const RoleEnv& env);

// When argv[0]'s base name is a role name: runs it with its own logger (the default logger
// when that cannot be made) and `runner` (the system runner when null), and returns its exit
// code. Otherwise returns nothing and touches nothing.
std::optional<int> RegisterAgentProcess(int argc, char** argv,
                                        std::shared_ptr<utils::CommandRunner> runner = nullptr);

}  // namespace oska::process
