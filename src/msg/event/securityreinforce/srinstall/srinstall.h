// The handler of SECURITYREINFORCEINSTALL tasks: fetches the hardening command's package file
// from the URL the server names and installs it, unless the installed package is already as
// new. The file is checked with rpm before yum sees it and removed on every path after the
// download. The handler keeps no per-task state and does not own its Pool.
#pragma once

#include <memory>

#include "msg/event/event.h"
#include "msg/event/securityreinforce/common/package.h"
#include "msg/event/task_handler.h"

namespace oska::event::securityreinforce::srinstall {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEINSTALL, &New,
                                        ConflictRule::UnlessAlone()};

class SecurityReinforceInstall : public TaskHandler<common::InstallRequest> {
 public:
  explicit SecurityReinforceInstall(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, common::InstallRequest& request) override;
};

}  // namespace oska::event::securityreinforce::srinstall
