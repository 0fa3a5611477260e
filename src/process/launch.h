// Launching a child-process role: the agent's own executable started again with the role name
// as argv[0], so that RegisterAgentProcess in the child runs that role.
//
// The child gets a process group of its own (a signal to the agent's group does not reach it),
// no signal on the parent's death, the agent's standard input, output and error and its
// environment. Every other descriptor is closed in the child, so that it holds none of the
// agent's sockets, store locks or log files while the agent is being restarted or replaced.
//
// When the agent runs as its service unit, the child goes into a transient service unit of its
// own: stopping or restarting the agent's unit ends every process of the agent's control group,
// the scripts it runs included, but a role exists to restart, update, uninstall or stop that
// very unit and must outlive it. The launch returns once the unit has started the role: a role
// that stops or restarts the agent waits for the agent's stop, and an agent whose stop waited
// for the role in turn would hold both until a time limit ended one of them (a package's own
// scriptlet restarts the agent in the middle of the update role's transaction). The role logs
// its own outcome. Outside a unit the child is started directly and waited for.
//
// Thread-safety: LaunchRole may be called from any thread; it blocks until the child ends (or,
// in a unit, has started), so callers run it on a thread of their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "utils/command_runner.h"

namespace oska::process {

// The running executable as the kernel sees it; valid even when the file was replaced.
inline constexpr std::string_view kSelfExe = "/proc/self/exe";

// Starts `exe` (the agent itself by default) with the argument list [role, args...], waits for
// it and logs "failed to run command: %s", "failed to wait command: %s" and
// "child_Process pid:%d,ppid:%d" on `logger`. The error is the start or wait failure; a child
// that exits with a non-zero status gives "exit status N", one ended by a signal
// "signal: NAME".
// True when this process belongs to the agent's service unit, by its control group.
using utils::kServiceUnitSuffix;
using utils::RunsAsServiceUnit;

enum class LaunchMode {
  kAuto,           // a transient unit when RunsAsServiceUnit(), else direct
  kDirect,         // always direct
  kTransientUnit,  // always through systemd-run
};

// The command that starts `exe` as [role, args...] in the transient service unit `unit`.
// The manager writes a transient unit's command line into a unit file and reads it again on
// every daemon-reload, while the role runs; it does not read back every escape it wrote (a
// shell's "$0" came back as a literal "\$0"). So the role's own command line holds no `$`, `\`
// or `%`, and a word that would need one is refused.
base::Result<std::vector<std::string>> TransientUnitCommand(std::string_view role,
                                                            const std::vector<std::string>& args,
                                                            const std::string& exe,
                                                            std::string_view unit);

base::Status LaunchRole(std::string_view role, const std::vector<std::string>& args,
                        const log::Logger& logger, std::string_view exe = kSelfExe,
                        LaunchMode mode = LaunchMode::kAuto);

}  // namespace oska::process
