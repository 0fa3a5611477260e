// CommandRunner: the one seam through which the agent runs anything on the host. Handlers,
// periodic tasks and the child roles are given a runner; the real one runs the commands, and
// tests hand in a recording stand-in. Every call takes the Context of the work it belongs to, so
// that a shutdown or a task's time limit ends the command with it.
//
// Thread-safety: implementations may be called from any number of threads at once; the system
// runner keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "utils/cmd.h"
#include "utils/run_as.h"

namespace oska::utils {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // `/bin/bash -c command` as RunCmdSysctl runs it: a non-zero exit status is an error, a
  // time-out of 0 s or less has already passed ("执行任务超时"), and the end of `ctx` (may be
  // null) kills the command.
  virtual CmdResult RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                                 std::int64_t timeout_seconds) = 0;

  // RunCmdSysctl for a script from the server, as RunTrackedCmdSysctl runs it: recorded in the
  // run directory while it runs, so that a start after a crash of the agent ends it.
  virtual CmdResult RunScriptSysctl(const base::ContextPtr& ctx, std::string_view command,
                                    std::int64_t timeout_seconds) = 0;

  // The same in directory `dir` as RunCmdSysctlBest runs it: only the exit code tells of a
  // non-zero exit status.
  virtual CmdResult RunCmdSysctlBest(const base::ContextPtr& ctx, std::string_view command,
                                     std::int64_t timeout_seconds, const std::string& dir) = 0;

  // A program started without a shell, with exactly the arguments, environment, directory and
  // identity of `plan`, until it ends or `ctx` ends it.
  virtual LaunchOutcome Launch(const LaunchPlan& plan, const base::ContextPtr& ctx) = 0;

  // RunCmdSysctl for a package transaction (dnf, yum, rpm): only its own time limit ends it,
  // never the agent's stop. A transaction killed half-way can leave the host's package database
  // half-applied, and its task's answer would tell of the kill instead of what happened on the
  // host; so the stop waits for it instead (PackageCommandsRunning). The default runs it as
  // RunCmdSysctl without a context.
  virtual CmdResult RunPackageCmd(std::string_view command, std::int64_t timeout_seconds);
};

// Runs commands on this host: RunCmdSysctl, RunTrackedCmdSysctl, RunCmdSysctlBest and Launch of
// this folder.
class SystemCommandRunner final : public CommandRunner {
 public:
  CmdResult RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                         std::int64_t timeout_seconds) override;
  CmdResult RunScriptSysctl(const base::ContextPtr& ctx, std::string_view command,
                            std::int64_t timeout_seconds) override;
  CmdResult RunCmdSysctlBest(const base::ContextPtr& ctx, std::string_view command,
                             std::int64_t timeout_seconds, const std::string& dir) override;
  LaunchOutcome Launch(const LaunchPlan& plan, const base::ContextPtr& ctx) override;
  // Under the agent's service unit the command runs in a transient scope unit of its own
  // (PackageScopeCommand), so that neither stopping nor restarting the agent's unit reaches it.
  CmdResult RunPackageCmd(std::string_view command, std::int64_t timeout_seconds) override;
};

std::shared_ptr<CommandRunner> NewSystemCommandRunner();

// How many package transactions the system runners of this process are running now.
int PackageCommandsRunning();

// Waits until no package transaction runs, or `timeout` passes; true when none runs.
bool WaitPackageCommands(std::chrono::steady_clock::duration timeout);

// True when this process belongs to the agent's service unit, by its control group.
inline constexpr std::string_view kServiceUnitSuffix = "/oska-agent.service";
bool RunsAsServiceUnit(const std::filesystem::path& cgroup_file = "/proc/self/cgroup");

// The command text that runs `command` with /bin/bash -c in the transient scope unit `unit`.
// systemd-run moves itself into the scope and then becomes the shell, so that the runner still
// watches and reaps the same process, its process group and its output pipes.
std::string PackageScopeCommand(std::string_view command, std::string_view unit);

}  // namespace oska::utils
