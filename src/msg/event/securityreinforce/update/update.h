// The handler of SECURITYREINFORCEUPDATE tasks: fetches the hardening command's package file
// from the URL the server names and updates the installed package to it. The file is checked
// with rpm before yum sees it and removed on every path after the download. The handler keeps
// no per-task state and does not own its Pool.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/event/securityreinforce/common/package.h"
#include "types/message.h"

namespace oska::event::securityreinforce::update {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCEUPDATE, &New, ConflictRule::UnlessAlone()};

class SecurityReinforceUpdate : public EventHandler {
 public:
  explicit SecurityReinforceUpdate(const HandlerDeps& deps);

  // `server` and `file_name` play no part: the URL names the host and the file.
  common::PackageOutcome SrInstall(const base::ContextPtr& ctx, const log::Logger& logger,
                                   const std::string& server, const std::string& url,
                                   const std::string& file_name);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

}  // namespace oska::event::securityreinforce::update
