// The handler of SECURITYREINFORCEUPDATE tasks: fetches the hardening command's package file
// from the URL the server names and updates the installed package to it. The file is checked
// with rpm before yum sees it and removed on every path after the download. The handler keeps
// no per-task state and does not own its Pool.
#pragma once

#include <memory>
#include <optional>

#include "msg/event/event.h"
#include "msg/event/securityreinforce/common/package.h"
#include "msg/event/task_handler.h"

namespace oska::event::securityreinforce::update {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEUPDATE, &New, ConflictRule::UnlessAlone()};

class SecurityReinforceUpdate : public TaskHandler<common::InstallRequest> {
 public:
  explicit SecurityReinforceUpdate(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, common::InstallRequest& request) override;
  // What cannot be read stays empty and fails at the file name.
  std::optional<Answer> BadBody(const Task&, const base::Error&) override { return std::nullopt; }
};

}  // namespace oska::event::securityreinforce::update
