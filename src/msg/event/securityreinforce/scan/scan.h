// The handler of SECURITYREINFORCESCAN tasks: checks the host against a hardening template
// sent by the server without changing anything. It prepares the template with the hardening
// command (download, checksum, import or reuse, selection), runs the command's scan, and
// answers the parsed summary with the command's full report.
//
// The handler keeps no per-task state; the conflict rule keeps every other kind of work but a
// system scan away while it holds the command's selection. It does not own its Pool.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "msg/event/event.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/task_handler.h"
#include "types/message.h"

namespace oska::event::securityreinforce::scan {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCESCAN, &New, ConflictRule::UnlessAlone()};

class SecurityReinforceScan : public TaskHandler<common::TemplateRequest> {
 public:
  explicit SecurityReinforceScan(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, common::TemplateRequest& request) override;
  // What cannot be read stays empty and is refused at the URL or the checksum.
  std::optional<Answer> BadBody(const Task&, const base::Error&) override { return std::nullopt; }
};

// The scan report's summary: the start and duration, the counts, and under "安全加固项" each
// hardening item with its status.
types::Json parseScanOutput(std::string_view output);

}  // namespace oska::event::securityreinforce::scan
