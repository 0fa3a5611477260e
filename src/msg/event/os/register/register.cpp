#include "msg/event/os/register/register.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/tools/answer.h"
#include "msg/event/tools/body.h"
#include "msg/event/tools/download/download.h"
#include "process/roles.h"
#include "utils/cmd.h"
#include "utils/host.h"

namespace oska::event::os::osregister {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The installer script is a shell script; anything near this size is not one.
constexpr std::uint64_t kMaxScriptBytes = std::uint64_t{64} << 20;

std::int64_t MillisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

OsAnswer Fail(const log::Logger& logger, std::int64_t code, std::string content) {
  logger.Error(content);
  OsAnswer a;
  a.code = code;
  a.content = std::move(content);
  return a;
}

// The working directory, mode 0755: root's tools read what is in it, nobody else writes there.
base::Status MakeWorkDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return base::Error(fmt::format("mkdir {}: not a directory", dir.string()));
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) {
    return base::Error(fmt::format("chmod {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  return base::Ok();
}

// The failure of a command run through RunCmdSysctlBest, which reports a non-zero exit status
// only in the exit code.
std::optional<std::string> BestFailure(const utils::CmdResult& r) {
  if (r.error) return r.error->text();
  if (r.exit_code != 0) return fmt::format("exit status {}", r.exit_code);
  return std::nullopt;
}

}  // namespace

Decoded DecodePayload(std::string_view body) {
  Decoded d;
  tools::FieldReader r(body);
  r.Text("logId", d.body.LogID);
  d.error = r.error();
  return d;
}

std::string InstallerHost(std::string_view server_ip) {
  return std::string(server_ip.substr(0, server_ip.find(':')));
}

std::string InstallerCommand(const std::string& script, const std::string& host,
                             const std::string& client_ip, const std::string& log_id) {
  // Each value is the argument of its option, so even one starting with '-' stays a value.
  return fmt::format("sh {} -t agt -w {} -a true -i {} -n {}", utils::ShellQuote(script),
                     utils::ShellQuote(host), utils::ShellQuote(client_ip),
                     utils::ShellQuote(log_id));
}

OSRegister::OSRegister(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

OsAnswer OSRegister::GetOsISO(const base::ContextPtr& ctx, const log::Logger& logger,
                              const std::string& server_ip, const std::string& client_ip,
                              const std::string& agent_uuid, const std::string& log_id) {
  auto arch = utils::GetOsArch();
  if (!arch.ok()) {
    logger.Errorf("系统架构信息获取失败{}", arch.error());
    OsAnswer a;
    a.code = kCodeArch;
    a.content = "系统架构信息获取失败";
    return a;
  }
  const fs::path work = Deps.AgentPath("var/tmp") / *arch;
  if (auto st = MakeWorkDir(work); !st.ok()) {
    logger.Error("创建目录失败");
    OsAnswer a;
    a.code = kCodeFailed;
    a.content = fmt::format("创建目录失败:{}", st.error());
    return a;
  }
  const fs::path script = work / "osvolta_install.sh";
  const fs::path image = work / fmt::format("osvolta-{}.iso", *arch);

  tools::DownloadEnv env;
  env.tls = Deps.tls;
  env.logger = logger;
  env.clock = Deps.clock;
  tools::DownloadOptions script_options;
  script_options.max_bytes = kMaxScriptBytes;
  const std::string base_url = fmt::format("https://{}", server_ip);
  if (auto st = tools::DownloadFileUsingGet(ctx, env, base_url + std::string(kScriptPath), "",
                                            "POST", script, script_options);
      !st.ok()) {
    return Fail(logger, kCodeDownload, fmt::format("下载介质失败 : {}", st.error()));
  }
  if (auto st = tools::DownloadFileUsingGet(
          ctx, env, base_url + fmt::format(fmt::runtime(kImagePath), agent_uuid), "", "POST",
          image);
      !st.ok()) {
    return Fail(logger, kCodeDownload, fmt::format("下载介质ISO失败 : {}", st.error()));
  }

  const std::string install =
      InstallerCommand(script.string(), InstallerHost(server_ip), client_ip, log_id);
  logger.Debugf("安装介质{}", install);
  utils::CmdResult run =
      Deps.runner->RunCmdSysctlBest(ctx, install, kInstallTimeout, work.string());
  logger.Debugf("安装介质strout{}", run.std_out);
  logger.Debugf("安装介质strerr{}", run.std_err);
  // A failed installer has not installed the module: no clean-up, and the agent keeps running.
  if (auto failure = BestFailure(run)) {
    logger.Error(run.std_err);
    return Fail(logger, kCodeFailed, fmt::format("安装介质错误:{}", *failure));
  }

  const auto start = SteadyClock::now();
  utils::CmdResult check = Deps.runner->RunCmdSysctl(ctx, kServiceCheck, kInstallTimeout);
  logger.Debugf("OS升级模块服务状态strout{}", check.std_out);
  logger.Debugf("OS升级模块服务状态strerr_{}", check.std_err);
  if (check.error) {
    return Fail(logger, kCodeFailed, fmt::format("OS升级模块服务状态检查错误:{}", *check.error));
  }
  if (check.std_out.find("yes") == std::string::npos) {
    return Fail(logger, kCodeFailed, "OS升级模块服务状态检查错误, 请确认OS升级模块是否安装成功");
  }

  // The glob stays outside the quotes so that the shell expands it.
  const std::string clean =
      fmt::format("rm -rf {}/*", utils::ShellQuote(Deps.AgentPath("var/tmp").string()));
  utils::CmdResult cleaned = Deps.runner->RunCmdSysctl(ctx, clean, kCleanTimeout);
  logger.Debugf("清理目录strout{}", cleaned.std_out);
  logger.Debugf("清理目录strerr_{}", cleaned.std_err);
  if (cleaned.error) {
    return Fail(logger, kCodeFailed, fmt::format("清理目录错误:{}", *cleaned.error));
  }

  logger.Debug("关闭Agent");
  tasks_.Start("ostoolsSwitch", logger, [launch = Deps.roles, logger] {
    (void)launch(process::kOsToolsSwitch, {}, logger);
  });

  OsAnswer a;
  a.content = cleaned.std_out;
  a.data =
      types::ExecResult{cleaned.std_out, cleaned.std_err, MillisSince(start), cleaned.exit_code};
  return a;
}

base::Result<std::string> OSRegister::handlerEvent(const base::ContextPtr& ctx,
                                                   const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  const log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  Decoded d = DecodePayload(record.Body);
  if (d.error) logger.Errorf("解析json出错: {}", *d.error);

  std::string server_ip, client_ip, agent_uuid;
  if (Pool != nullptr) {
    const auto& cfg = Pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) {
      server_ip = cfg->Base->ServerIP;
      client_ip = config::LoadClientIP(*cfg->Base);  // the address check may be writing it
      agent_uuid = cfg->Base->UUID;
    }
  }
  OsAnswer a;
  try {
    a = GetOsISO(ctx, logger, server_ip, client_ip, agent_uuid, d.body.LogID);
  } catch (const std::exception& e) {
    // Out of memory or no thread for the launch: reported, the agent keeps running.
    a = Fail(logger, kCodeFailed, fmt::format("OS升级模块注册失败:{}", e.what()));
  }
  types::Json data;
  types::to_json(data, a.data);
  return tools::EncodeResult(Pool, record, OSREGISTER, a.code, std::move(a.content),
                             std::move(data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<OSRegister>(deps);
}

}  // namespace oska::event::os::osregister
