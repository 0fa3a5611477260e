// The handler of WRITECONFIG tasks: writes the requested settings into the catalogue's files
// and the kernel parameters, and answers the configuration as it was before the write, so that
// the server sees what it changed. Item failures do not fail the task; they are listed in the
// content. When the configuration cannot be read completely nothing is written.
//
// Waits while any other kind of work except a system scan runs. Keeps no per-task state; safe
// from any thread. It does not own its Pool.
#pragma once

#include <memory>
#include <optional>

#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/configuration/task.h"

namespace oska::event::writeconfig {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{WRITECONFIG, &New, ConflictRule::UnlessAlone()};

class WriteConfig : public TaskHandler<tools::WriteRequest> {
 public:
  explicit WriteConfig(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, tools::WriteRequest& request) override;
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::writeconfig
