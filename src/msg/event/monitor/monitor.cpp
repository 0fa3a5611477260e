#include "msg/event/monitor/monitor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/base64.h"
#include "msg/event/event.h"
#include "msg/event/script/script.h"
#include "msg/event/tools/body.h"
#include "msg/event/tools/temp_file.h"
#include "utils/cmd.h"

namespace oska::event::monitor {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t MillisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

script::ScriptOutcome Fail(const log::Logger& logger, std::string content) {
  logger.Error(content);
  script::ScriptOutcome o;
  o.code = script::kCodeFailed;
  o.content = std::move(content);
  return o;
}

}  // namespace

Decoded DecodeMonitorScript(std::string_view body) {
  Decoded d;
  tools::FieldReader r(body);
  r.Text("script", d.body.Script);
  r.Int("timeout", d.body.ScriptTime);
  d.error = r.error();
  return d;
}

MonitorScript::MonitorScript(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

script::ScriptOutcome MonitorScript::MonitorExec(const log::Logger& logger,
                                                 const base::ContextPtr& ctx,
                                                 const std::string& script, std::int64_t timeout) {
  // A limit below zero has passed already, and ten years is as good as forever: clamped, the
  // seconds never overflow the clock's nanoseconds either way.
  const std::int64_t seconds = std::clamp<std::int64_t>(
      timeout == 0 ? kDefaultTimeoutSeconds : timeout, 0, 10LL * 365 * 24 * 3600);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);

  auto decoded = base::Base64Decode(script);
  if (!decoded.ok()) return Fail(logger, fmt::format("base64解码错误:{}", decoded.error()));
  logger.Debugf("{}", *decoded);
  const auto start = SteadyClock::now();

  const auto dir = Deps.AgentPath("tmp");
  // A directory that cannot be prepared shows in the file creation below.
  if (auto st = tools::EnsurePrivateDir(dir); !st.ok()) {
    logger.Debugf("prepare {}: {}", dir.string(), st.error());
  }
  auto file = tools::CreateTempFile(dir);
  if (!file.ok()) return Fail(logger, fmt::format("Error creating temp file:{}", file.error()));
  tools::RemoveOnExit remove(file->path);
  auto written = tools::WriteAll(file->fd, *decoded);
  bool closed = ::close(file->fd) == 0;
  if (!written.ok()) {
    return Fail(logger, fmt::format("Error writing to temp file:{}", written.error()));
  }
  if (!closed) {
    return Fail(logger, fmt::format("Error writing to temp file:close {}", file->path.string()));
  }

  // The runner counts whole seconds; the rest of the limit is rounded up.
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) {
    logger.Errorf("{}", base::DeadlineExceededError());
    script::ScriptOutcome o;
    o.code = script::kCodeTimeout;
    o.content = std::string(script::kTimeoutText);
    o.runtime_ms = MillisSince(start);
    o.exit_code = -1;
    return o;
  }
  std::string command =
      fmt::format("{} {}", script::kInterpreter, utils::ShellQuote(file->path.string()));
  // The dispatcher's context ends the script at shutdown, as the time limit does; the run record
  // lets the next start end it when the agent dies without either.
  utils::CmdResult r = Deps.runner->RunScriptSysctl(ctx, command, left);
  if (r.error) {
    return Fail(logger,
                fmt::format("Error starting command:{} {} {}", *r.error, r.std_out, r.std_err));
  }
  script::ScriptOutcome o;
  o.std_out = std::move(r.std_out);
  o.std_err = std::move(r.std_err);
  o.runtime_ms = MillisSince(start);
  o.exit_code = r.exit_code;
  return o;
}

base::Result<std::string> MonitorScript::handlerEvent(const base::ContextPtr& ctx,
                                                      const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    Decoded d = DecodeMonitorScript(record.Body);
    if (d.error) logger.Debugf("解析JSON出错{}:", *d.error);
    script::ScriptOutcome run = MonitorExec(logger, ctx, d.body.Script, d.body.ScriptTime);
    return script::EncodeResult(run, Pool, record, MONITORSCRIPT);
  } catch (const std::exception& e) {
    // Out of memory for a huge output, most likely; the temporary file is already gone.
    logger.Errorf("monitor handler: {}", e.what());
    return base::Error(fmt::format("monitor handler: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<MonitorScript>(deps);
}

}  // namespace oska::event::monitor
