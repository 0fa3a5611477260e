#include "msg/event/configremind/configremind.h"

#include <fmt/format.h>

#include "msg/event/tools/answer.h"

namespace oska::event::configremind {

ConfigRemind::ConfigRemind(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

tools::ConfigOutcome ConfigRemind::remindConfig(const base::ContextPtr& ctx,
                                                const log::Logger& logger,
                                                const nlohmann::json& request) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, ctx);
  host.log = logger;
  bool written = false;
  tools::ConfigOutcome out =
      tools::ScanThenWrite(host, request, logger, "remind config res: ", &written);
  if (!written) return out;
  // Written in place of a shell redirection: the file is replaced whole, so the reminders
  // never read a half-written time.
  if (auto st = tools::WriteTaskTime(Deps.AgentPath(tools::kConfigTaskTimeFile), host.clock->Now());
      !st.ok()) {
    out.code = tools::kConfigCodeFailed;
    out.content = st.error().text();
  }
  return out;
}

base::Result<std::string> ConfigRemind::handlerEvent(const base::ContextPtr& ctx,
                                                     const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  tools::ConfigOutcome out;
  auto request = tools::DecodeWriteRequest(record.Body);
  if (!request.ok()) {
    out.content = fmt::format("解析JSON出错{}:", request.error().text());
    out.code = tools::kConfigCodeBadBody;
    logger.Debug(out.content);
  } else {
    out = remindConfig(ctx, logger, *request);
  }
  return tools::EncodeResult(Pool, record, CONFIGREMIND, out.code, std::move(out.content),
                             types::Json(out.data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<ConfigRemind>(deps);
}

}  // namespace oska::event::configremind
