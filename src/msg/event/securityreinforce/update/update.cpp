/*
 * Runs an update: fetches the package file the request names, then hands Transaction a yum update
 * of that local file with every repository disabled, a builder of the failure text and the success
 * text.
 */
#include "msg/event/securityreinforce/update/update.h"

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/template.h"

namespace oska::event::securityreinforce::update {

Answer SecurityReinforceUpdate::Run(const Task& task, common::InstallRequest& request) {
  common::ToolPackage package(Deps, task.ctx, task.log);
  auto file = package.Fetch(request.url);
  // A failed download answers through Failure, and no yum command runs.
  if (!file.ok()) return Failure(task.log, file.error(), common::PackageData());

  return package.Transaction(
      fmt::format("yum update -y {} --disablerepo='*'", utils::ShellQuote(file->string())), *file,
      [](const utils::CmdResult& r) {
        return fmt::format("软件包升级异常\n {}\n {}", r.std_out, common::ErrorText(r));
      },
      "升级成功");
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceUpdate>(deps);
}

}  // namespace oska::event::securityreinforce::update
