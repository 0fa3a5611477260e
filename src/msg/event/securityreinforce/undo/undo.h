// The handler of SECURITYREINFORCEUNDO tasks: takes hardening back. It asks the hardening
// command which templates are applied, restores each in turn (select, restore, report), and
// answers the summary and report of the last restore with the name of the last template.
//
// The task's template URL and MD5 play no part: an undo always restores everything applied. A
// failure stops the loop; templates restored before it stay restored. The handler keeps no
// per-task state and does not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "types/message.h"

namespace oska::event::securityreinforce::undo {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEUNDO, &New, ConflictRule::UnlessAlone()};

// The outcome of one restore.
struct UndoResult {
  types::Json UndoInfo;
  std::string Report;
};

struct UndoOutcome {
  std::int64_t code = 0;
  std::string content;
  types::Json scan_info;  // of the last restore; null on failure
  std::string report;
  std::string template_name;  // of the last applied template; empty on failure
};

class SecurityReinforceUndo : public EventHandler {
 public:
  explicit SecurityReinforceUndo(const HandlerDeps& deps);

  // `server` is the configured server address; it plays no part in an undo.
  UndoOutcome SrInstall(const base::ContextPtr& ctx, const log::Logger& logger,
                        const std::string& server);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

// The restore report's summary: "开始还原" (item to result) and the closing counts and times.
types::Json parseRestoreOutput(std::string_view output);

}  // namespace oska::event::securityreinforce::undo
