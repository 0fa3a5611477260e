#include "msg/event/patchremind/patchremind.h"

#include "msg/event/event.h"

namespace oska::event::patchremind {

PatchRemind::PatchRemind(types::IEventPool* pool, log::Logger agent_log)
    : EventHandler(PATCHREMIND, pool, std::move(agent_log)) {}

base::Result<std::string> PatchRemind::handlerEvent(const base::ContextPtr& /*ctx*/,
                                                    const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  return std::string("example");
}

std::shared_ptr<IEventHandler> New(types::IEventPool* pool, const log::Logger& agent_log) {
  return std::make_shared<PatchRemind>(pool, agent_log);
}

}  // namespace oska::event::patchremind
