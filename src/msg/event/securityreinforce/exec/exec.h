// The handler of SECURITYREINFORCEEXEC tasks: hardens the host with a template sent by the
// server. It prepares the template as the scan does, first restores every template the
// hardening command reports as applied, then applies the requested one, and answers the parsed
// apply summary with the command's full report.
//
// A failure part-way can leave earlier templates restored and the new one not applied; the
// answer then says which step failed. The handler keeps no per-task state and does not own its
// Pool.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "msg/event/event.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/task_handler.h"
#include "types/message.h"

namespace oska::event::securityreinforce::exec {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEEXEC, &New, ConflictRule::UnlessAlone()};

class SecurityReinforceExec : public TaskHandler<common::TemplateRequest> {
 public:
  explicit SecurityReinforceExec(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, common::TemplateRequest& request) override;
};

// The apply report's summary: "测试扫描" and "开始加固" (item to status or result) and the
// closing counts and times, as far as the report holds them.
types::Json parseSecurityOutput(std::string_view output);

}  // namespace oska::event::securityreinforce::exec
