/*
 * Does no real work: handlerEvent only logs the task's start and answers the fixed text "example".
 */
#include "msg/event/placeholder.h"

namespace oska::event {

base::Result<std::string> Placeholder::handlerEvent(const base::ContextPtr& /*ctx*/,
                                                    const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  return std::string("example");
}

}  // namespace oska::event
