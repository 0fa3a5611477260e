#include "msg/event/monitor/monitor.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/base64.h"
#include "msg/event/event.h"
#include "msg/event/tools/temp_file.h"
#include "utils/cmd.h"

namespace oska::event::monitor {
namespace {

tools::ScriptOutcome Fail(const log::Logger& logger, std::string content) {
  logger.Error(content);
  tools::ScriptOutcome o;
  o.code = kCodeFailed;
  o.content = std::move(content);
  return o;
}

}  // namespace

void monitorScript::Decode(FieldReader& r, monitorScript& out) {
  r.Text("script", out.Script);
  r.Int("timeout", out.ScriptTime);
}

tools::ScriptOutcome MonitorScript::MonitorExec(const log::Logger& logger,
                                                const base::ContextPtr& ctx,
                                                const std::string& script, std::int64_t timeout) {
  base::Clock& clock = *Deps.clock;
  // A limit below zero has passed already; clamped, the seconds never overflow the clock's
  // nanoseconds either way.
  const std::int64_t seconds = std::clamp<std::int64_t>(
      timeout == 0 ? kDefaultTimeoutSeconds : timeout, 0, tools::kMaxLimitSeconds);
  const base::MonoTime deadline = clock.Monotonic() + std::chrono::seconds(seconds);

  auto decoded = base::Base64Decode(script);
  if (!decoded.ok()) return Fail(logger, fmt::format("base64解码错误:{}", decoded.error()));
  // The script may carry credentials: the log gets its size only.
  logger.Debugf("script of {} bytes", decoded->size());
  const base::MonoTime start = clock.Monotonic();

  const auto dir = Deps.AgentPath("tmp");
  // A directory that cannot be prepared shows in the file creation below.
  if (auto st = Deps.files->MakePrivateDir(dir); !st.ok()) {
    logger.Debugf("prepare {}: {}", dir.string(), st.error());
  }
  tools::ScriptFile file = tools::WriteScriptFile(*Deps.files, {.dir = dir, .content = *decoded});
  if (file.error) {
    switch (file.failed) {
      case tools::ScriptFileStep::kCreate:
        return Fail(logger, fmt::format("Error creating temp file:{}", *file.error));
      case tools::ScriptFileStep::kClose:
        return Fail(logger, fmt::format("Error writing to temp file:close {}", file.path.string()));
      case tools::ScriptFileStep::kWrite:
      case tools::ScriptFileStep::kMode:
        return Fail(logger, fmt::format("Error writing to temp file:{}", *file.error));
    }
  }
  tools::RemoveOnExit remove(*Deps.files, file.path);

  // The runner counts whole seconds; the rest of the limit is rounded up.
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - clock.Monotonic()).count();
  if (left <= 0) {
    logger.Errorf("{}", base::DeadlineExceededError());
    tools::ScriptOutcome o;
    o.code = kCodeTimeout;
    o.content = std::string(tools::kScriptTimeoutText);
    o.runtime_ms = tools::MillisSince(clock, start);
    o.exit_code = -1;
    return o;
  }
  std::string command =
      fmt::format("{} {}", tools::kInterpreter, utils::ShellQuote(file.path.string()));
  // The dispatcher's context ends the script at shutdown, as the time limit does; the run record
  // lets the next start end it when the agent dies without either.
  utils::CmdResult r = Deps.runner->RunScriptSysctl(ctx, command, left);
  if (r.error) {
    return Fail(logger,
                fmt::format("Error starting command:{} {} {}", *r.error, r.std_out, r.std_err));
  }
  tools::ScriptOutcome o;
  o.std_out = std::move(r.std_out);
  o.std_err = std::move(r.std_err);
  o.runtime_ms = tools::MillisSince(clock, start);
  o.exit_code = r.exit_code;
  return o;
}

std::optional<Answer> MonitorScript::BadBody(const Task& task, const base::Error& error) {
  task.log.Debugf("解析JSON出错{}:", error);
  return std::nullopt;
}

Answer MonitorScript::Run(const Task& task, monitorScript& m) {
  return tools::ScriptAnswer(MonitorExec(task.log, task.ctx, m.Script, m.ScriptTime));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<MonitorScript>(deps);
}

}  // namespace oska::event::monitor
