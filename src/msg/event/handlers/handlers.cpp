/*
 * Builds one handler from its row on a copy of deps: a bare row loses its pool, any other gets its
 * logger tagged with eventType and poolCap.
 */
#include "msg/event/handlers/handlers.h"

#include <utility>

namespace oska::event::handlers {

std::shared_ptr<IEventHandler> MakeHandler(const HandlerRow& row, HandlerDeps deps,
                                           std::int64_t pool_cap) {
  if (row.bare) {
    deps.pool = nullptr;
  } else {
    deps.agent_log = HandlerLogger(deps.agent_log, row.code, pool_cap);
  }
  return row.make(deps);
}

}  // namespace oska::event::handlers
