// The handler of a type the server may already send but the agent does not serve yet: its
// messages never start (they wait in the queue), and its work, were it ever run, answers the
// seven bytes "example".
//
// Stateless; safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msg/event/handler.h"

namespace oska::event {

class Placeholder final : public EventHandler {
 public:
  Placeholder(const HandlerRow& row, const HandlerDeps& deps) : EventHandler(row, deps) {}

 protected:
  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

// The factory of the placeholder row of type `Code`.
template <std::int64_t Code>
std::shared_ptr<IEventHandler> NewPlaceholder(const HandlerDeps& deps) {
  return std::make_shared<Placeholder>(
      HandlerRow{Code, &NewPlaceholder<Code>, ConflictRule::Always()}, deps);
}

}  // namespace oska::event
