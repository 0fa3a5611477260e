/*
 * Constructs the SpUpgrade handler, whose handlerEvent logs the message's start and returns a
 * fixed text, reading neither the context nor the body.
 */
#include "msg/event/spupgrade/spupgrade.h"

#include "msg/event/event.h"

namespace oska::event::spupgrade {

SpUpgrade::SpUpgrade(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

base::Result<std::string> SpUpgrade::handlerEvent(const base::ContextPtr& /*ctx*/,
                                                  const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  return std::string("example");
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SpUpgrade>(deps);
}

}  // namespace oska::event::spupgrade
