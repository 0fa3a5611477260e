#include "msg/event/writeconfig/writeconfig.h"

#include <fmt/format.h>

#include "msg/event/tools/answer.h"

namespace oska::event::writeconfig {

WriteConfig::WriteConfig(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

tools::ConfigOutcome WriteConfig::writeConfig(const base::ContextPtr& ctx,
                                              const log::Logger& logger,
                                              const nlohmann::json& request) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, ctx);
  host.log = logger;
  return tools::ScanThenWrite(host, request, logger, "write config res: ");
}

base::Result<std::string> WriteConfig::handlerEvent(const base::ContextPtr& ctx,
                                                    const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  tools::ConfigOutcome out;
  auto request = tools::DecodeWriteRequest(record.Body);
  if (!request.ok()) {
    out.content = fmt::format("解析JSON出错{}:", request.error().text());
    out.code = tools::kConfigCodeBadBody;
    logger.Error(out.content);
  } else {
    out = writeConfig(ctx, logger, *request);
  }
  return tools::EncodeResult(Pool, record, WRITECONFIG, out.code, std::move(out.content),
                             types::Json(out.data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<WriteConfig>(deps);
}

}  // namespace oska::event::writeconfig
