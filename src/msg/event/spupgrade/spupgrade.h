// Placeholder handler for a type the server may already send but the agent does not serve yet:
// its messages never start (they wait in the queue), and its work, were it ever run, answers
// the fixed text "example".
//
// Stateless; safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "msg/event/event.h"
#include "msg/event/handler.h"

namespace oska::event::spupgrade {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SPUPGRADE, &New, ConflictRule::Always(), /*bare=*/true};

class SpUpgrade : public EventHandler {
 public:
  explicit SpUpgrade(const HandlerDeps& deps);

 protected:
  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

}  // namespace oska::event::spupgrade
