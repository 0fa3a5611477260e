// The handler of SECURITYREINFORCEUNDO tasks: takes hardening back. It asks the hardening
// command which templates are applied, restores each in turn (select, restore, report), and
// answers the summary and report of the last restore with the name of the last template.
//
// The task's template URL and MD5 play no part: an undo always restores everything applied. A
// failure stops the loop; templates restored before it stay restored. The handler keeps no
// per-task state and does not own its Pool.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "types/message.h"

namespace oska::event::securityreinforce::undo {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEUNDO, &New, ConflictRule::UnlessAlone()};

class SecurityReinforceUndo : public TaskHandler<NoRequest> {
 public:
  explicit SecurityReinforceUndo(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, NoRequest& request) override;
  // The body plays no part.
  std::optional<Answer> BadBody(const Task&, const base::Error&) override { return std::nullopt; }
};

// The restore report's summary: "开始还原" (item to result) and the closing counts and times.
types::Json parseRestoreOutput(std::string_view output);

}  // namespace oska::event::securityreinforce::undo
