#include "msg/event/spupgrade/spupgrade.h"

#include "msg/event/event.h"

namespace oska::event::spupgrade {

SpUpgrade::SpUpgrade(types::IEventPool* pool, log::Logger agent_log)
    : EventHandler(SPUPGRADE, pool, std::move(agent_log)) {}

base::Result<std::string> SpUpgrade::handlerEvent(const base::ContextPtr& /*ctx*/,
                                                  const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  return std::string("example");
}

std::shared_ptr<IEventHandler> New(types::IEventPool* pool, const log::Logger& agent_log) {
  return std::make_shared<SpUpgrade>(pool, agent_log);
}

}  // namespace oska::event::spupgrade
