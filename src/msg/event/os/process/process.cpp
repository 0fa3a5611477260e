/*
 * Brings the OS-upgrade module's service up through systemctl and then hands the agent's stop to
 * the ostoolsSwitch role on a background task, answering without waiting for it. The service is
 * checked, restarted when the check fails, given kSettle and checked again; OnlyOff skips all of
 * this. Every failure answers kCodeFailed with an all-zero ExecResult.
 */
#include "msg/event/os/process/process.h"

#include <utility>

#include <fmt/format.h>

#include "process/roles.h"
#include "types/message.h"
#include "utils/cmd.h"

namespace oska::event::os::osprocess {
namespace {

// The check commands echo yes only after systemctl succeeds, so the word anywhere in the output
// counts as active.
bool SaysYes(const std::string& out) { return out.find("yes") != std::string::npos; }

types::Json ExecData(std::int64_t runtime_ms, std::int64_t returncode) {
  types::Json data;
  types::to_json(data, types::ExecResult{"", "", runtime_ms, returncode});
  return data;
}

}  // namespace

Answer OSSwitch::Run(const Task& task, Request& request) {
  const log::Logger& logger = task.log;
  const base::ContextPtr& ctx = task.ctx;
  const auto start = Deps.clock->Monotonic();
  auto fail = [&](std::string content) {
    return Failure(logger, kCodeFailed, std::move(content), ExecData(0, 0));
  };
  std::int64_t last_code = 0;
  if (!request.OnlyOff) {
    utils::CmdResult first = Deps.runner->RunCmdSysctl(ctx, kServiceCheck, kServiceTimeout);
    logger.Debugf("OS升级模块服务状态strout{}", first.std_out);
    logger.Debugf("OS升级模块服务状态strerr_{}", first.std_err);
    // A check the agent's stop cut short says nothing about the module: it must not be taken
    // for a module that is down and restarted. The task runs again after the restart.
    if (ctx && ctx->Done()) {
      return fail(fmt::format("OS升级模块服务状态检查错误:{}",
                              first.error ? first.error->text() : std::string(kCutByStopText)));
    }
    // A non-zero check means the service is not active. The restart that also echoes yes replaces
    // first, so the tests below read the restart's result.
    if (first.exit_code != 0) {
      utils::CmdResult started = Deps.runner->RunCmdSysctl(ctx, kCheckedStart, kServiceTimeout);
      if (started.exit_code != 0) {
        logger.Error(started.std_err);
        return fail("启动OS升级模块服务失败");
      }
      first = std::move(started);
    }
    if (first.error) {
      logger.Error(first.std_err);
      return fail(fmt::format("OS升级模块服务状态检查错误:{}", *first.error));
    }
    // No yes even after a zero exit: a plain restart is tried, and only a failure to run it ends
    // the task.
    if (!SaysYes(first.std_out)) {
      utils::CmdResult plain = Deps.runner->RunCmdSysctl(ctx, kPlainStart, kServiceTimeout);
      logger.Debugf("启动OS升级模块服务strout{}", plain.std_out);
      logger.Debugf("启动OS升级模块服务strerr_{}", plain.std_err);
      if (plain.error) return fail(fmt::format("启动OS升级模块服务错误:{}", *plain.error));
    }
    // A shutdown during the pause ends the check below with the context's error.
    (void)Deps.clock->Sleep(ctx ? ctx : base::Context::Background(), kSettle, "os module settle");
    utils::CmdResult second = Deps.runner->RunCmdSysctl(ctx, kServiceCheck, kServiceTimeout);
    logger.Debugf("OS升级模块服务状态strout{}", second.std_out);
    logger.Debugf("OS升级模块服务状态strerr_{}", second.std_err);
    if (second.error) return fail(fmt::format("OS升级模块服务状态检查错误:{}", *second.error));
    // Either check saying yes is enough. With OnlyOff, last_code stays 0.
    if (!SaysYes(first.std_out) && !SaysYes(second.std_out)) {
      return fail("OS升级模块服务状态检查错误, 请检查OS升级模块是否正常启动!");
    }
    last_code = second.exit_code;
  }

  logger.Debug("关闭Agent");
  // The lambda copies the role launcher and the logger because the background task outlives this
  // call.
  tasks_.Start("ostoolsSwitch", logger, [launch = Deps.roles, logger] {
    (void)launch(process::kOsToolsSwitch, {}, logger);
  });
  // Counted from the first check, so the runtime includes the settle pause.
  const auto runtime =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deps.clock->Monotonic() - start);
  return Answer{kCodeOK, "", ExecData(runtime.count(), last_code)};
}

std::optional<Answer> OSSwitch::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析json出错: {}", error);
  return std::nullopt;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<OSSwitch>(deps);
}

}  // namespace oska::event::os::osprocess
