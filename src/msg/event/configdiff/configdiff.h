// The handler of CONFIG_DIFF tasks: answers the host's current configuration (the catalogue's
// files and the kernel parameters) for the server to compare with its baseline. The body is not
// read. A read that failed answers 20001 with the failures and "获取配置失败".
//
// Waits while any other kind of work except a system scan runs. Keeps no per-task state; safe
// from any thread. It does not own its Pool.
#pragma once

#include <memory>
#include <optional>

#include "msg/event/event.h"
#include "msg/event/task_handler.h"

namespace oska::event::configdiff {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{CONFIG_DIFF, &New, ConflictRule::UnlessAlone()};

class ConfigDiff : public TaskHandler<NoRequest> {
 public:
  explicit ConfigDiff(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, NoRequest& request) override;
  // The body is not read, so nothing in it is a problem.
  std::optional<Answer> BadBody(const Task&, const base::Error&) override { return std::nullopt; }
};

}  // namespace oska::event::configdiff
