#include "msg/event/securityreinforce/srinstall/srinstall.h"

#include <exception>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/tools/answer.h"

namespace oska::event::securityreinforce::srinstall {

SecurityReinforceInstall::SecurityReinforceInstall(const HandlerDeps& deps)
    : EventHandler(kHandlerRow, deps) {}

common::PackageOutcome SecurityReinforceInstall::SrInstall(const base::ContextPtr& ctx,
                                                           const log::Logger& logger,
                                                           const std::string& /*server*/,
                                                           const std::string& url,
                                                           const std::string& /*file_name*/) {
  common::PackageOutcome o;
  common::ToolPackage package(Deps, ctx, logger);
  auto file = package.Fetch(url);
  if (!file.ok()) {
    o.code = file.error().code();
    o.content = file.error().text();
    return o;
  }

  auto diff = package.diffVersion(*file);
  if (!diff.ok()) {
    o.code = common::kCodeToolFailure;
    o.content = fmt::format("版本比对异常 : {}", diff.error().text());
    logger.Error(o.content);
    if (auto note = package.RemoveFile(*file)) logger.Errorf("删除文件失败:{}", *note);
    return o;
  }
  if (!diff->need_install) {
    if (auto note = package.RemoveFile(*file)) logger.Errorf("删除文件失败:{}", *note);
    o.content = fmt::format("已安装成功\n 版本号:{}", diff->installed);
    return o;
  }

  utils::CmdResult r = package.Run(
      fmt::format("yum install -y {} --disablerepo='*'", utils::ShellQuote(file->string())));
  if (!r.ok()) {
    o.code = common::kCodeToolFailure;
    o.content =
        fmt::format("软件包安装异常\n {}\n {}\n {}", r.std_out, r.std_err, common::ErrorText(r));
    if (auto note = package.RemoveFile(*file)) o.content += fmt::format("删除文件失败:{}", *note);
    logger.Error(o.content);
    return o;
  }
  return package.Succeeded(*file, r, "安装成功");
}

base::Result<std::string> SecurityReinforceInstall::handlerEvent(
    const base::ContextPtr& ctx, const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    common::msgSrInstall body = common::DecodeSrInstall(record.Body);
    if (body.decode_error) logger.Errorf("{}", *body.decode_error);
    std::string server;
    if (Pool != nullptr) {
      const auto& cfg = Pool->GetAgentOptions().AgentConfig;
      if (cfg && cfg->Base) server = cfg->Base->ServerIP;
    }
    common::PackageOutcome o = SrInstall(ctx, logger, server, body.Url, body.RpmName);
    types::Json data = types::Json::object();
    data["version"] = o.version;
    data["release"] = o.release;
    return tools::EncodeResult(Pool, record, SECURITYREINFORCEINSTALL, o.code, std::move(o.content),
                               std::move(data));
  } catch (const std::exception& e) {
    logger.Errorf("security reinforce install: {}", e.what());
    return base::Error(fmt::format("security reinforce install: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceInstall>(deps);
}

}  // namespace oska::event::securityreinforce::srinstall
