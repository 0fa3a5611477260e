#include "msg/event/agentuninstall/agentuninstall.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/answer.h"
#include "msg/event/tools/body.h"
#include "process/roles.h"

namespace oska::event::agentuninstall {

Decoded DecodeUninstall(std::string_view body) {
  Decoded d;
  tools::FieldReader r(body);
  r.Text("uninstallMonitor", d.body.UninstallMonitor);
  d.error = r.error();
  return d;
}

AgentUninstall::AgentUninstall(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

void AgentUninstall::agentUninstall(const base::ContextPtr& ctx,
                                    const std::string& uninstall_monitor,
                                    const log::Logger& logger) {
  base::ContextPtr wait_ctx = ctx ? ctx : base::Context::Background();
  tasks_.Start("agentUninstall", logger,
               [wait_ctx, uninstall_monitor, logger, clock = Deps.clock, launch = Deps.roles] {
                 if (!clock->Sleep(wait_ctx, kLaunchDelay, "agent uninstall delay")) return;
                 logger.Debugf("切换进程, uninstallMonitor:{}", uninstall_monitor);
                 // The value travels as the child's argument, never through a shell; the role
                 // only compares it with "1".
                 (void)launch(process::kAgentUninstall, {uninstall_monitor}, logger);
               });
}

base::Result<std::string> AgentUninstall::handlerEvent(const base::ContextPtr& ctx,
                                                       const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  const log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  Decoded d = DecodeUninstall(record.Body);
  if (d.error) {
    std::string content = fmt::format("解析JSON出错{}:", d.error->text());
    logger.Error(content);
    return tools::EncodeResult(Pool, record, AGENTUNINSTALL, kCodeMalformed, std::move(content));
  }
  try {
    agentUninstall(ctx, d.body.UninstallMonitor, logger);
  } catch (const std::exception& e) {
    // No thread for the launch: the removal did not start, and the server must know.
    std::string content = fmt::format("启动卸载进程失败:{}", e.what());
    logger.Error(content);
    return tools::EncodeResult(Pool, record, AGENTUNINSTALL, 20001, std::move(content));
  }
  // Once the agent is gone nothing may take this order up again; the launch waits long enough
  // for this to be done first.
  if (Pool != nullptr) Pool->Delete(AGENTUNINSTALL, record.MsgKey);
  return tools::EncodeResult(Pool, record, AGENTUNINSTALL, 0, "");
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<AgentUninstall>(deps);
}

}  // namespace oska::event::agentuninstall
