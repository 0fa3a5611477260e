#include "msg/event/agentuninstall/agentuninstall.h"

#include <fmt/format.h>

#include "process/roles.h"

namespace oska::event::agentuninstall {

void AgentUninstall::StartLaunch(const base::ContextPtr& ctx, const std::string& uninstall_monitor,
                                 const log::Logger& logger) {
  base::ContextPtr wait_ctx = ctx ? ctx : base::Context::Background();
  tasks_.Start("agentUninstall", logger,
               [wait_ctx, uninstall_monitor, logger, clock = Deps.clock, launch = Deps.roles] {
                 // The role runs in a unit of its own and outlives the agent's stop, while the
                 // server was already told the removal is under way: a stop during the delay
                 // launches it at once instead of dropping it.
                 if (!clock->Sleep(wait_ctx, kLaunchDelay, "agent uninstall delay")) {
                   logger.Info("agent stopping: launching the uninstall now");
                 }
                 logger.Debugf("切换进程, uninstallMonitor:{}", uninstall_monitor);
                 // The value travels as the child's argument, never through a shell; the role
                 // only compares it with "1".
                 (void)launch(process::kAgentUninstall, {uninstall_monitor}, logger);
               });
}

Answer AgentUninstall::Run(const Task& task, Request& request) {
  StartLaunch(task.ctx, request.UninstallMonitor, task.log);
  // Once the agent is gone nothing may take this order up again; the launch waits long enough
  // for this to be done first.
  if (Pool != nullptr) Pool->Delete(AGENTUNINSTALL, task.record.MsgKey);
  return Answer{};
}

std::optional<Answer> AgentUninstall::BadBody(const Task& task, const base::Error& error) {
  return Failure(task.log, kCodeMalformed, fmt::format("解析JSON出错{}:", error.text()));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<AgentUninstall>(deps);
}

}  // namespace oska::event::agentuninstall
