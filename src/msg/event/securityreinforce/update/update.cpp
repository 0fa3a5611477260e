#include "msg/event/securityreinforce/update/update.h"

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/template.h"

namespace oska::event::securityreinforce::update {

Answer SecurityReinforceUpdate::Run(const Task& task, common::InstallRequest& request) {
  common::ToolPackage package(Deps, task.ctx, task.log);
  auto file = package.Fetch(request.url);
  if (!file.ok()) return Failure(task.log, file.error(), common::PackageData());

  if (package.Stopping()) {
    if (auto note = package.RemoveFile(*file)) task.log.Errorf("删除文件失败:{}", *note);
    return Answer{kCodeFailed, std::string(kCutByStopText), common::PackageData()};
  }
  // From here the transaction has run to its end whatever the agent does meanwhile: its outcome
  // is the host's and is answered, a failure included.
  utils::CmdResult r = package.Run(
      fmt::format("yum update -y {} --disablerepo='*'", utils::ShellQuote(file->string())));
  if (!r.ok()) {
    std::string content = fmt::format("软件包升级异常\n {}\n {}", r.std_out, common::ErrorText(r));
    if (auto note = package.RemoveFile(*file)) content += fmt::format("删除文件失败:{}", *note);
    Answer failed =
        Failure(task.log, common::kCodeToolFailure, std::move(content), common::PackageData());
    failed.outlived_stop = true;
    return failed;
  }
  Answer done = package.Succeeded(*file, r, "升级成功");
  done.outlived_stop = true;
  return done;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceUpdate>(deps);
}

}  // namespace oska::event::securityreinforce::update
