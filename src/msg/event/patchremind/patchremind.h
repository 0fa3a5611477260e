// Placeholder handler for a type the server may already send but the agent does not serve yet:
// its messages never start (they wait in the queue), and its work, were it ever run, answers
// the fixed text "example".
//
// Stateless; safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "msg/event/handler.h"

namespace oska::event::patchremind {

class PatchRemind : public EventHandler {
 public:
  PatchRemind(types::IEventPool* pool, log::Logger agent_log);

 protected:
  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

std::shared_ptr<IEventHandler> New(types::IEventPool* pool, const log::Logger& agent_log);

}  // namespace oska::event::patchremind
