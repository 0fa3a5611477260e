#include "msg/event/securityreinforce/uninstall/uninstall.h"

#include <exception>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/package.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/tools/answer.h"

namespace oska::event::securityreinforce::uninstall {

// yum's exit status decides, not that of the filter behind it.
inline constexpr std::string_view kRemoveCommand =
    "set -o pipefail; yum -y remove security-reinforce | tr -d '\\n'";

SecurityReinforceIUnInstall::SecurityReinforceIUnInstall(const HandlerDeps& deps)
    : EventHandler(kHandlerRow, deps) {}

UnInstallOutcome SecurityReinforceIUnInstall::SrUnInstall(const base::ContextPtr& /*ctx*/,
                                                          const log::Logger& logger) {
  UnInstallOutcome o;
  utils::CmdResult r = Deps.runner->RunPackageCmd(kRemoveCommand, common::kPackageTimeout);
  if (!r.ok()) {
    logger.Error(common::ErrorText(r));
    o.code = common::kCodeToolFailure;
    o.content = fmt::format("软件包卸载异常\n {}\n {}", r.std_out, common::ErrorText(r));
    return o;
  }
  o.content = "卸载成功！";
  o.std_out = std::move(r.std_out);
  o.std_err = std::move(r.std_err);
  return o;
}

base::Result<std::string> SecurityReinforceIUnInstall::handlerEvent(
    const base::ContextPtr& ctx, const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    UnInstallOutcome o = SrUnInstall(ctx, logger);
    types::Json data = types::Json::object();
    data["stdout"] = o.std_out;
    data["stderr"] = o.std_err;
    data["returncode"] = o.returncode;
    return tools::EncodeResult(Pool, record, SECURITYREINFORCEUNINSTALL, o.code,
                               std::move(o.content), std::move(data));
  } catch (const std::exception& e) {
    logger.Errorf("security reinforce uninstall: {}", e.what());
    return base::Error(fmt::format("security reinforce uninstall: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceIUnInstall>(deps);
}

}  // namespace oska::event::securityreinforce::uninstall
