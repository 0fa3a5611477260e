/*
 * Handles its events by logging the record's start and answering the fixed text "example". The
 * context goes unused, and no path returns an error.
 */
#include "msg/event/patchremind/patchremind.h"

#include "msg/event/event.h"

namespace oska::event::patchremind {

PatchRemind::PatchRemind(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

base::Result<std::string> PatchRemind::handlerEvent(const base::ContextPtr& /*ctx*/,
                                                    const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  return std::string("example");
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<PatchRemind>(deps);
}

}  // namespace oska::event::patchremind
