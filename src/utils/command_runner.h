// CommandRunner: the one seam through which the agent runs anything on the host. Handlers,
// periodic tasks and the child roles are given a runner; the real one runs the commands, and
// tests hand in a recording stand-in. Every call takes the Context of the work it belongs to, so
// that a shutdown or a task's time limit ends the command with it.
//
// Thread-safety: implementations may be called from any number of threads at once; the system
// runner keeps no state.
#pragma once

#include <cstdint>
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
};

std::shared_ptr<CommandRunner> NewSystemCommandRunner();

}  // namespace oska::utils
