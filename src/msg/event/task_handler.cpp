#include "msg/event/task_handler.h"

#include <exception>

#include <fmt/format.h>

#include "msg/event/event.h"

namespace oska::event {

base::Result<std::string> TaskHandlerBase::RunTask(const base::ContextPtr& ctx,
                                                   const types::MessageExtend& record,
                                                   const Work& work) {
  LogHandlerStart(AgentLog, record);
  const log::Logger log = AgentLog.WithField("messageId", record.MsgKey);
  const Task task{ctx, record, log};
  try {
    Answer answer = work(task);
    // A stop can only make work fail: a success is what happened on the host and is sent.
    if (ctx && ctx->Done() && answer.code != kCodeOK && !answer.outlived_stop) {
      log.Infof("{}: not answered, to run again after the restart", kCutByStopText);
      return base::Error(std::string(kCutByStopText));
    }
    return Encode(record, std::move(answer));
  } catch (const std::exception& e) {
    // Out of memory for a huge output, most likely. The dispatcher logs the error once and runs
    // the message again on a later pass; whatever the work made is left to its own guards.
    return base::Error(fmt::format("{} handler: {}", EventNameOrCode(type()), e.what()));
  }
}

std::string TaskHandlerBase::Encode(const types::MessageExtend& record, Answer answer) const {
  types::Result result;
  result.Code = answer.code;
  result.Content = std::move(answer.content);
  result.Data = std::move(answer.data);
  if (Pool != nullptr) {
    const auto& cfg = Pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) result.UUID = cfg->Base->UUID;
  }
  result.MsgId = record.MsgKey;
  result.Type = type();
  return types::Marshal(std::move(result));
}

std::string TaskHandlerBase::ServerIP() const {
  if (Pool == nullptr) return "";
  const auto& cfg = Pool->GetAgentOptions().AgentConfig;
  return cfg && cfg->Base ? cfg->Base->ServerIP : "";
}

}  // namespace oska::event
