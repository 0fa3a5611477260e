// The handler of SECURITYREINFORCEUNINSTALL tasks: removes the hardening command's package with
// yum and answers yum's output with its line breaks removed. The task reads no body. The
// handler keeps no per-task state and does not own its Pool.
#pragma once

#include <memory>
#include <optional>

#include "msg/event/event.h"
#include "msg/event/task_handler.h"

namespace oska::event::securityreinforce::uninstall {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEUNINSTALL, &New,
                                        ConflictRule::UnlessAlone()};

class SecurityReinforceIUnInstall : public TaskHandler<NoRequest> {
 public:
  explicit SecurityReinforceIUnInstall(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, NoRequest& request) override;
  // The body plays no part.
  std::optional<Answer> BadBody(const Task&, const base::Error&) override { return std::nullopt; }
};

}  // namespace oska::event::securityreinforce::uninstall
