#include "msg/event/securityreinforce/uninstall/uninstall.h"

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/package.h"
#include "msg/event/securityreinforce/common/template.h"

namespace oska::event::securityreinforce::uninstall {
namespace {

// yum's exit status decides, not that of the filter behind it.
constexpr std::string_view kRemoveCommand =
    "set -o pipefail; yum -y remove security-reinforce | tr -d '\\n'";

types::Json UninstallData(std::string std_out = "", std::string std_err = "") {
  types::Json data = types::Json::object();
  data["stdout"] = std::move(std_out);
  data["stderr"] = std::move(std_err);
  data["returncode"] = 0;
  return data;
}

}  // namespace

Answer SecurityReinforceIUnInstall::Run(const Task& task, NoRequest&) {
  // No removal starts once the agent began to stop: the task runs again after the restart.
  if (task.ctx && task.ctx->Done()) {
    return Answer{kCodeFailed, std::string(kCutByStopText), UninstallData()};
  }
  // The removal runs to its end whatever the agent does meanwhile: its outcome is answered.
  utils::CmdResult r = Deps.runner->RunPackageCmd(kRemoveCommand, common::kPackageTimeout);
  if (!r.ok()) {
    task.log.Error(common::ErrorText(r));
    return Answer{common::kCodeToolFailure,
                  fmt::format("软件包卸载异常\n {}\n {}", r.std_out, common::ErrorText(r)),
                  UninstallData(), /*outlived_stop=*/true};
  }
  return Answer{kCodeOK, "卸载成功！", UninstallData(std::move(r.std_out), std::move(r.std_err))};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceIUnInstall>(deps);
}

}  // namespace oska::event::securityreinforce::uninstall
