// The handler of SECURITYREINFORCEEXEC tasks: hardens the host with a template sent by the
// server. It prepares the template as the scan does, first restores every template the
// hardening command reports as applied, then applies the requested one, and answers the parsed
// apply summary with the command's full report.
//
// A failure part-way can leave earlier templates restored and the new one not applied; the
// answer then says which step failed. The handler keeps no per-task state and does not own its
// Pool.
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

namespace oska::event::securityreinforce::exec {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEEXEC, &New, ConflictRule::UnlessAlone()};

struct ExecOutcome {
  std::int64_t code = 0;
  std::string content;
  types::Json scan_info;  // null on failure
  std::string report;
};

class SecurityReinforceExec : public EventHandler {
 public:
  explicit SecurityReinforceExec(const HandlerDeps& deps);

  // `server` is the configured server address; the template's URL names its own host.
  ExecOutcome SrExec(const base::ContextPtr& ctx, const log::Logger& logger,
                     const std::string& server, const std::string& url, const std::string& md5);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

// The apply report's summary: "测试扫描" and "开始加固" (item to status or result) and the
// closing counts and times, as far as the report holds them.
types::Json parseSecurityOutput(std::string_view output);

}  // namespace oska::event::securityreinforce::exec
