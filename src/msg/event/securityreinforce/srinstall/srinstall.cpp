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
    if (auto note = package.RemoveFile(*file)) task.log.Errorf("删除文件失败:{}", *note);
    return failed;
  }
  if (!diff->need_install) {
    if (auto note = package.RemoveFile(*file)) task.log.Errorf("删除文件失败:{}", *note);
    return Answer{kCodeOK, fmt::format("已安装成功\n 版本号:{}", diff->installed),
                  common::PackageData()};
  }

  if (package.Stopping()) {
    if (auto note = package.RemoveFile(*file)) task.log.Errorf("删除文件失败:{}", *note);
    return Answer{kCodeFailed, std::string(kCutByStopText), common::PackageData()};
  }
  // From here the transaction has run to its end whatever the agent does meanwhile: its outcome
  // is the host's and is answered, a failure included.
  utils::CmdResult r = package.Run(
      fmt::format("yum install -y {} --disablerepo='*'", utils::ShellQuote(file->string())));
  if (!r.ok()) {
    std::string content =
        fmt::format("软件包安装异常\n {}\n {}\n {}", r.std_out, r.std_err, common::ErrorText(r));
    if (auto note = package.RemoveFile(*file)) content += fmt::format("删除文件失败:{}", *note);
    Answer failed =
        Failure(task.log, common::kCodeToolFailure, std::move(content), common::PackageData());
    failed.outlived_stop = true;
    return failed;
  }
  Answer done = package.Succeeded(*file, r, "安装成功");
  done.outlived_stop = true;
  return done;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceInstall>(deps);
}

}  // namespace oska::event::securityreinforce::srinstall
