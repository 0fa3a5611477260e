// The handler of CONFIG_DIFF tasks: answers the host's current configuration (the catalogue's
// files and the kernel parameters) for the server to compare with its baseline. The body is not
// read. A read that failed answers 20001 with the failures and "获取配置失败".
//
// Waits while any other kind of work except a system scan runs. Keeps no per-task state; safe
// from any thread. It does not own its Pool.
#pragma once

#include <memory>
#include <string>

#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/event/tools/config_task.h"

namespace oska::event::configdiff {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{CONFIG_DIFF, &New, ConflictRule::UnlessAlone()};

class ConfigDiff : public EventHandler {
 public:
  explicit ConfigDiff(const HandlerDeps& deps);

  tools::ConfigOutcome getConfig(const base::ContextPtr& ctx, const log::Logger& logger);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

}  // namespace oska::event::configdiff
