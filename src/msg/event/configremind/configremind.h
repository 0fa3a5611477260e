// The handler of CONFIGREMIND tasks: writes the requested settings as WRITECONFIG does, then
// records the time of the change in var/task.tm below the install root, so that the reboot
// reminders tell the host's terminals to reboot until the host has.
//
// The time is recorded whenever the write ran, even when every item failed; a failure to
// record it answers 20001 (the settings stay written). Waits while any other kind of work
// except a system scan runs. Keeps no per-task state; safe from any thread. It does not own its
// Pool.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/event/tools/config_task.h"

namespace oska::event::configremind {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{CONFIGREMIND, &New, ConflictRule::UnlessAlone()};

class ConfigRemind : public EventHandler {
 public:
  explicit ConfigRemind(const HandlerDeps& deps);

  tools::ConfigOutcome remindConfig(const base::ContextPtr& ctx, const log::Logger& logger,
                                    const nlohmann::json& request);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

}  // namespace oska::event::configremind
