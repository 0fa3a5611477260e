/*
 * Holds the process-wide CmdRunner behind a mutex and forwards the real runner's calls to
 * utils::RunCmdSysctl. GetCmdRunner returns a shared_ptr copy, so a holder keeps its runner after
 * SetCmdRunner swaps in another.
 */
#include "process/cmd_runner.h"

#include <utility>

#include "base/mutex.h"

namespace oska::process {

utils::CmdResult RealCmdRunner::RunCmdSysctl(std::string_view command,
                                             std::int64_t timeout_seconds) {
  // A zero or negative time-out becomes 0 for the unsigned library call; for example, -5 gives 0.
  std::uint64_t seconds = timeout_seconds > 0 ? static_cast<std::uint64_t>(timeout_seconds) : 0;
  return utils::RunCmdSysctl(command, seconds);
}

namespace {

struct RunnerSlot {
  base::Mutex mu;
  std::shared_ptr<CmdRunner> runner GUARDED_BY(mu) = std::make_shared<RealCmdRunner>();
};

RunnerSlot& Slot() {
  static RunnerSlot* slot = new RunnerSlot();  // never destroyed: roles may run at exit
  return *slot;
}

}  // namespace

std::shared_ptr<CmdRunner> GetCmdRunner() {
  RunnerSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  return slot.runner;
}

void SetCmdRunner(std::shared_ptr<CmdRunner> runner) {
  // A null argument restores the real runner, so GetCmdRunner never hands out null.
  if (!runner) runner = std::make_shared<RealCmdRunner>();
  RunnerSlot& slot = Slot();
  base::MutexLock lock(slot.mu);
  slot.runner = std::move(runner);
}

}  // namespace oska::process
