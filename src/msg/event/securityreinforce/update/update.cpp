#include "msg/event/securityreinforce/update/update.h"

#include <exception>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/tools/answer.h"

namespace oska::event::securityreinforce::update {

SecurityReinforceUpdate::SecurityReinforceUpdate(const HandlerDeps& deps)
    : EventHandler(kHandlerRow, deps) {}

common::PackageOutcome SecurityReinforceUpdate::SrInstall(const base::ContextPtr& ctx,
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

  utils::CmdResult r = package.Run(
      fmt::format("yum update -y {} --disablerepo='*'", utils::ShellQuote(file->string())));
  if (!r.ok()) {
    o.code = common::kCodeToolFailure;
    o.content = fmt::format("软件包升级异常\n {}\n {}", r.std_out, common::ErrorText(r));
    if (auto note = package.RemoveFile(*file)) o.content += fmt::format("删除文件失败:{}", *note);
    logger.Error(o.content);
    return o;
  }
  return package.Succeeded(*file, r, "升级成功");
}

base::Result<std::string> SecurityReinforceUpdate::handlerEvent(
    const base::ContextPtr& ctx, const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    // What cannot be read stays empty and fails at the file name.
    common::msgSrInstall body = common::DecodeSrInstall(record.Body);
    std::string server;
    if (Pool != nullptr) {
      const auto& cfg = Pool->GetAgentOptions().AgentConfig;
      if (cfg && cfg->Base) server = cfg->Base->ServerIP;
    }
    common::PackageOutcome o = SrInstall(ctx, logger, server, body.Url, body.RpmName);
    types::Json data = types::Json::object();
    data["version"] = o.version;
    data["release"] = o.release;
    return tools::EncodeResult(Pool, record, SECURITYREINFORCEUPDATE, o.code, std::move(o.content),
                               std::move(data));
  } catch (const std::exception& e) {
    logger.Errorf("security reinforce update: {}", e.what());
    return base::Error(fmt::format("security reinforce update: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceUpdate>(deps);
}

}  // namespace oska::event::securityreinforce::update
