/*
 * Installs the hardening command's package from a file fetched from the request's URL. The
 * downloaded file is compared with the installed version first. When installing is not needed, or
 * the comparison fails, the file is discarded and the task answers at once. Otherwise Transaction
 * runs yum on the local file and builds the failure text from the command's result.
 */
#include "msg/event/securityreinforce/srinstall/srinstall.h"

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/template.h"

namespace oska::event::securityreinforce::srinstall {

Answer SecurityReinforceInstall::Run(const Task& task, common::InstallRequest& request) {
  common::ToolPackage package(Deps, task.ctx, task.log);
  auto file = package.Fetch(request.url);
  if (!file.ok()) return Failure(task.log, file.error(), common::PackageData());

  auto diff = package.diffVersion(*file);
  if (!diff.ok()) {
    Answer failed =
        Failure(task.log, common::kCodeToolFailure,
                fmt::format("版本比对异常 : {}", diff.error().text()), common::PackageData());
    package.Discard(*file);
    return failed;
  }
  // When the installed version is already new enough, the answer is success and names that
  // installed version.
  if (!diff->need_install) {
    package.Discard(*file);
    return Answer{kCodeOK, fmt::format("已安装成功\n 版本号:{}", diff->installed),
                  common::PackageData()};
  }

  // --disablerepo='*' turns off every repository, so yum installs from the local file alone.
  return package.Transaction(
      fmt::format("yum install -y {} --disablerepo='*'", utils::ShellQuote(file->string())), *file,
      [](const utils::CmdResult& r) {
        return fmt::format("软件包安装异常\n {}\n {}\n {}", r.std_out, r.std_err,
                           common::ErrorText(r));
      },
      "安装成功");
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceInstall>(deps);
}

}  // namespace oska::event::securityreinforce::srinstall
