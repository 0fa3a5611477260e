/*
 * Binds the CommandRunner interface to the free command functions of this folder, and tracks
 * package transactions so that a stop can wait for them. Each SystemCommandRunner method turns its
 * signed time limit into unsigned seconds and forwards the call. RunPackageCmd holds a
 * CountedPackageCommand for the whole call, which raises a process-wide count under a mutex and
 * signals a condition variable when the count drops. PackageCommandsRunning reads that count, and
 * WaitPackageCommands blocks on it. Under the agent's service unit, a package command is wrapped
 * in a transient scope unit whose name is unique within the process.
 */
#include "utils/command_runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "base/input_file.h"
#include "base/mutex.h"

namespace oska::utils {
namespace {

// Zero and negative limits clamp to 0, which the runner treats as already passed: -5 gives 0, 0
// gives 0, and 30 gives 30.
std::uint64_t Seconds(std::int64_t timeout_seconds) {
  return timeout_seconds > 0 ? static_cast<std::uint64_t>(timeout_seconds) : 0;
}

// The package transactions running now, for the stop that waits for them.
struct RunningPackageCommands {
  base::Mutex mu;
  base::CondVar ended;
  int count GUARDED_BY(mu) = 0;
};

RunningPackageCommands& Running() {
  // Created on first use and never destroyed, so the mutex and count outlive every caller in the
  // process.
  static RunningPackageCommands* running = new RunningPackageCommands();
  return *running;
}

// Counts one package transaction for as long as it lives.
class CountedPackageCommand {
 public:
  CountedPackageCommand() {
    base::MutexLock lock(Running().mu);
    ++Running().count;
  }
  // The count drops under the lock and the signal follows after the lock is released, so each
  // woken waiter rechecks the new count.
  ~CountedPackageCommand() {
    {
      base::MutexLock lock(Running().mu);
      --Running().count;
    }
    Running().ended.SignalAll();
  }
  CountedPackageCommand(const CountedPackageCommand&) = delete;
  CountedPackageCommand& operator=(const CountedPackageCommand&) = delete;
};

}  // namespace

CmdResult CommandRunner::RunPackageCmd(std::string_view command, std::int64_t timeout_seconds) {
  // No context is passed, so only the time limit can end the transaction.
  return RunCmdSysctl(nullptr, command, timeout_seconds);
}

CmdResult SystemCommandRunner::RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                                            std::int64_t timeout_seconds) {
  return utils::RunCmdSysctl(command, Seconds(timeout_seconds), ctx);
}

CmdResult SystemCommandRunner::RunScriptSysctl(const base::ContextPtr& ctx,
                                               std::string_view command,
                                               std::int64_t timeout_seconds) {
  return utils::RunTrackedCmdSysctl(command, Seconds(timeout_seconds), ctx);
}

CmdResult SystemCommandRunner::RunCmdSysctlBest(const base::ContextPtr& ctx,
                                                std::string_view command,
                                                std::int64_t timeout_seconds,
                                                const std::string& dir) {
  return utils::RunCmdSysctlBest(command, Seconds(timeout_seconds),
                                 {WithDir(dir), WithContext(ctx)});
}

LaunchOutcome SystemCommandRunner::Launch(const LaunchPlan& plan, const base::ContextPtr& ctx) {
  return utils::Launch(plan, ctx);
}

CmdResult SystemCommandRunner::RunPackageCmd(std::string_view command,
                                             std::int64_t timeout_seconds) {
  CountedPackageCommand counted;
  // Outside the service unit the command runs directly, but it is still counted for the whole
  // call.
  if (!RunsAsServiceUnit()) return utils::RunCmdSysctl(command, Seconds(timeout_seconds));
  static std::atomic<unsigned> scopes{0};
  // The name is the process id plus a counter starting at 1, so the second call in process 4321
  // gives "oska-agent-pkg-4321-2". The atomic increment keeps concurrent calls from sharing a
  // name.
  const std::string unit = fmt::format("oska-agent-pkg-{}-{}", ::getpid(), ++scopes);
  return utils::RunCmdSysctl(PackageScopeCommand(command, unit), Seconds(timeout_seconds));
}

std::shared_ptr<CommandRunner> NewSystemCommandRunner() {
  return std::make_shared<SystemCommandRunner>();
}

int PackageCommandsRunning() {
  base::MutexLock lock(Running().mu);
  return Running().count;
}

bool WaitPackageCommands(std::chrono::steady_clock::duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  RunningPackageCommands& running = Running();
  base::MutexLock lock(running.mu);
  // The loop covers spurious wake-ups and wake-ups sent while other transactions still run.
  while (running.count > 0) {
    if (running.ended.WaitUntil(running.mu, until) == std::cv_status::timeout) {
      // Checked once more at the deadline, so a transaction that ended just as the deadline passed
      // still yields true.
      return running.count == 0;
    }
  }
  return true;
}

bool RunsAsServiceUnit(const std::filesystem::path& cgroup_file) {
  base::InputFile in(cgroup_file);
  std::string line;
  while (std::getline(in, line)) {
    // A member's line of the cgroup file ends with "/oska-agent.service". When no line matches,
    // the result is false.
    if (line.ends_with(kServiceUnitSuffix)) return true;
  }
  return false;
}

// Both values are shell-quoted, so the whole command becomes the single argument of the inner bash
// -c. The leading exec replaces the outer shell with systemd-run.
std::string PackageScopeCommand(std::string_view command, std::string_view unit) {
  // --collect: a failed transaction leaves no scope unit behind. The scope is not bound to the
  // agent's unit, so the manager's stop of the agent leaves it alone.
  return fmt::format(
      "exec systemd-run --scope --quiet --collect --unit={} "
      "--description='oska-agent package transaction' -- /bin/bash -c {}",
      ShellQuote(unit), ShellQuote(command));
}

}  // namespace oska::utils
