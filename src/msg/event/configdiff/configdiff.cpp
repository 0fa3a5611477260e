#include "msg/event/configdiff/configdiff.h"

#include "msg/event/tools/answer.h"
#include "msg/event/tools/config_readers.h"

namespace oska::event::configdiff {

ConfigDiff::ConfigDiff(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

tools::ConfigOutcome ConfigDiff::getConfig(const base::ContextPtr& ctx, const log::Logger& logger) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, ctx);
  host.log = logger;
  tools::ConfigOutcome out;
  tools::SystemConfig config;
  tools::ErrorCollector errors = tools::ConfigScan(host, config);
  if (errors.HasError()) {
    errors.Errors.push_back("获取配置失败\n");
    out.code = tools::kConfigCodeFailed;
    out.content = errors.Summary();
    return out;
  }
  out.data = std::move(config);
  return out;
}

base::Result<std::string> ConfigDiff::handlerEvent(const base::ContextPtr& ctx,
                                                   const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  tools::ConfigOutcome out = getConfig(ctx, logger);
  return tools::EncodeResult(Pool, record, CONFIG_DIFF, out.code, std::move(out.content),
                             types::Json(out.data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<ConfigDiff>(deps);
}

}  // namespace oska::event::configdiff
