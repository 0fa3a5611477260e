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
#include <optional>

#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/configuration/task.h"

namespace oska::event::configremind {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{CONFIGREMIND, &New, ConflictRule::UnlessAlone()};

class ConfigRemind : public TaskHandler<tools::WriteRequest> {
 public:
  explicit ConfigRemind(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, tools::WriteRequest& request) override;
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::configremind
