// The handler of SECURITYREINFORCEUNINSTALL tasks: removes the hardening command's package with
// yum and answers yum's output with its line breaks removed. The task reads no body. The
// handler keeps no per-task state and does not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "types/message.h"

namespace oska::event::securityreinforce::uninstall {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEUNINSTALL, &New,
                                        ConflictRule::UnlessAlone()};

struct UnInstallOutcome {
  std::int64_t code = 0;
  std::string content;
  std::string std_out;
  std::string std_err;
  std::int64_t returncode = 0;
};

class SecurityReinforceIUnInstall : public EventHandler {
 public:
  explicit SecurityReinforceIUnInstall(const HandlerDeps& deps);

  UnInstallOutcome SrUnInstall(const base::ContextPtr& ctx, const log::Logger& logger);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

}  // namespace oska::event::securityreinforce::uninstall
