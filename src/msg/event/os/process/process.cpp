#include "msg/event/os/process/process.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/answer.h"
#include "msg/event/tools/body.h"
#include "process/roles.h"
#include "utils/cmd.h"

namespace oska::event::os::osprocess {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t MillisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

OsAnswer Fail(std::string content) {
  OsAnswer a;
  a.code = kCodeFailed;
  a.content = std::move(content);
  return a;
}

bool SaysYes(const std::string& out) { return out.find("yes") != std::string::npos; }

}  // namespace

Decoded DecodePayload(std::string_view body) {
  Decoded d;
  tools::FieldReader r(body);
  r.Bool("onlyOff", d.body.OnlyOff);
  d.error = r.error();
  return d;
}

OSSwitch::OSSwitch(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

OsAnswer OSSwitch::SwitchOsAgent(const base::ContextPtr& ctx, const log::Logger& logger,
                                 bool only_off) {
  const auto start = SteadyClock::now();
  std::int64_t last_code = 0;
  if (!only_off) {
    utils::CmdResult first = Deps.runner->RunCmdSysctl(ctx, kServiceCheck, kServiceTimeout);
    logger.Debugf("OS升级模块服务状态strout{}", first.std_out);
    logger.Debugf("OS升级模块服务状态strerr_{}", first.std_err);
    if (first.exit_code != 0) {
      utils::CmdResult started = Deps.runner->RunCmdSysctl(ctx, kCheckedStart, kServiceTimeout);
      if (started.exit_code != 0) {
        logger.Error(started.std_err);
        return Fail("启动OS升级模块服务失败");
      }
      first = std::move(started);
    }
    if (first.error) {
      logger.Error(first.std_err);
      return Fail(fmt::format("OS升级模块服务状态检查错误:{}", *first.error));
    }
    if (!SaysYes(first.std_out)) {
      utils::CmdResult plain = Deps.runner->RunCmdSysctl(ctx, kPlainStart, kServiceTimeout);
      logger.Debugf("启动OS升级模块服务strout{}", plain.std_out);
      logger.Debugf("启动OS升级模块服务strerr_{}", plain.std_err);
      if (plain.error) {
        std::string content = fmt::format("启动OS升级模块服务错误:{}", *plain.error);
        logger.Error(content);
        return Fail(std::move(content));
      }
    }
    // A shutdown during the pause ends the check below with the context's error.
    (void)Deps.clock->Sleep(ctx ? ctx : base::Context::Background(), kSettle, "os module settle");
    utils::CmdResult second = Deps.runner->RunCmdSysctl(ctx, kServiceCheck, kServiceTimeout);
    logger.Debugf("OS升级模块服务状态strout{}", second.std_out);
    logger.Debugf("OS升级模块服务状态strerr_{}", second.std_err);
    if (second.error) {
      std::string content = fmt::format("OS升级模块服务状态检查错误:{}", *second.error);
      logger.Error(content);
      return Fail(std::move(content));
    }
    if (!SaysYes(first.std_out) && !SaysYes(second.std_out)) {
      std::string content = "OS升级模块服务状态检查错误, 请检查OS升级模块是否正常启动!";
      logger.Error(content);
      return Fail(std::move(content));
    }
    last_code = second.exit_code;
  }

  logger.Debug("关闭Agent");
  tasks_.Start("ostoolsSwitch", logger, [launch = Deps.roles, logger] {
    (void)launch(process::kOsToolsSwitch, {}, logger);
  });
  OsAnswer a;
  a.data.Runtime = MillisSince(start);
  a.data.Returncode = last_code;
  return a;
}

base::Result<std::string> OSSwitch::handlerEvent(const base::ContextPtr& ctx,
                                                 const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  const log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  Decoded d = DecodePayload(record.Body);
  if (d.error) logger.Errorf("解析json出错: {}", *d.error);
  OsAnswer a;
  try {
    a = SwitchOsAgent(ctx, logger, d.body.OnlyOff);
  } catch (const std::exception& e) {
    // No thread for the launch: the agent keeps running, and the server must know.
    a = Fail(fmt::format("OS升级模块切换失败:{}", e.what()));
    logger.Error(a.content);
  }
  types::Json data;
  types::to_json(data, a.data);
  return tools::EncodeResult(Pool, record, OSSWITCH, a.code, std::move(a.content), std::move(data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<OSSwitch>(deps);
}

}  // namespace oska::event::os::osprocess
