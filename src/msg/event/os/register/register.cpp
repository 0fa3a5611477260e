/*
 * Installs the OS-upgrade module and then hands the agent's stop to the ostoolsSwitch role. The
 * server address, client address and UUID come from the Pool's agent config. The installer script
 * and the ISO image are downloaded into var/tmp/<arch> over HTTPS. The installer runs there, and
 * the service is checked for yes. The whole var/tmp is emptied before the role launch is started
 * in the background. Each step that fails returns at once with an empty ExecResult, leaving later
 * steps undone.
 */
#include "msg/event/os/register/register.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/posix.h"
#include "config/options.h"
#include "msg/event/tools/download/download.h"
#include "msg/event/tools/download/fetch.h"
#include "process/roles.h"
#include "types/message.h"
#include "utils/cmd.h"

namespace oska::event::os::osregister {
namespace {

namespace fs = std::filesystem;

// The installer script is a shell script; anything near this size is not one.
constexpr std::uint64_t kMaxScriptBytes = std::uint64_t{64} << 20;

types::Json ExecData(const types::ExecResult& result) {
  types::Json data;
  types::to_json(data, result);
  return data;
}

// The working directory, mode 0755: root's tools read what is in it, nobody else writes there.
base::Status MakeWorkDir(HostFiles& files, const fs::path& dir) {
  // Whatever mode the directory has after EnsureDirectory is read and forced to 0755. The 07777
  // mask includes the setuid, setgid and sticky bits, so any of those also triggers the chmod.
  if (auto st = tools::EnsureDirectory(files, dir, 0755); !st.ok()) return st;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) {
    return base::Error(fmt::format("chmod {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  return base::Ok();
}

// The failure of a command run through RunCmdSysctlBest, which reports a non-zero exit status
// only in the exit code.
std::optional<std::string> BestFailure(const utils::CmdResult& r) {
  // A command that could not run reports its error text. One that ran and exited non-zero reports,
  // for example, "exit status 2".
  if (r.error) return r.error->text();
  if (r.exit_code != 0) return fmt::format("exit status {}", r.exit_code);
  return std::nullopt;
}

}  // namespace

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

Answer OSRegister::Run(const Task& task, Request& request) {
  const log::Logger& logger = task.log;
  const base::ContextPtr& ctx = task.ctx;
  const types::Json no_data = ExecData({});

  // With no Pool, or no Base config, all three values stay empty.
  std::string server_ip, client_ip, agent_uuid;
  if (Pool != nullptr) {
    const auto& cfg = Pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) {
      server_ip = cfg->Base->ServerIP;
      client_ip = config::LoadClientIP(*cfg->Base);  // the address check may be writing it
      agent_uuid = cfg->Base->UUID;
    }
  }

  auto arch = Deps.Arch(ctx);
  if (!arch.ok()) {
    logger.Errorf("系统架构信息获取失败{}", arch.error());
    return Answer{kCodeArch, "系统架构信息获取失败", no_data};
  }
  // One directory per architecture, whose name comes from Deps.Arch.
  const fs::path work = Deps.AgentPath("var/tmp") / *arch;
  if (auto st = MakeWorkDir(*Deps.files, work); !st.ok()) {
    logger.Error("创建目录失败");
    return Answer{kCodeFailed, fmt::format("创建目录失败:{}", st.error()), no_data};
  }
  const fs::path script = work / "osvolta_install.sh";
  const fs::path image = work / fmt::format("osvolta-{}.iso", *arch);

  const tools::DownloadEnv env = tools::DownloadEnvFor(Deps, logger);
  // The script download is capped at kMaxScriptBytes (64 MiB). The image below gets the default
  // download limit.
  const tools::DownloadOptions script_options =
      tools::DownloadOptionsFor(Deps, kMaxScriptBytes, tools::kDefaultAttemptTimeout);
  const std::string base_url = fmt::format("https://{}", server_ip);
  // The script is fetched first. A failure of either download answers kCodeDownload, and nothing
  // is installed.
  if (auto st = tools::DownloadFileUsingGet(ctx, env, base_url + std::string(kScriptPath), "",
                                            "POST", script, script_options);
      !st.ok()) {
    return Failure(logger, kCodeDownload, fmt::format("下载介质失败 : {}", st.error()), no_data);
  }
  // kImagePath is a runtime string_view, so it goes through fmt::runtime; the agent's UUID fills
  // its {}.
  if (auto st = tools::DownloadFileUsingGet(
          ctx, env, base_url + fmt::format(fmt::runtime(kImagePath), agent_uuid), "", "POST", image,
          tools::DownloadOptionsFor(Deps, tools::kDefaultDownloadLimit,
                                    tools::kDefaultAttemptTimeout));
      !st.ok()) {
    return Failure(logger, kCodeDownload, fmt::format("下载介质ISO失败 : {}", st.error()), no_data);
  }

  const std::string install =
      InstallerCommand(script.string(), InstallerHost(server_ip), client_ip, request.LogID);
  logger.Debugf("安装介质{}", install);
  // The installer runs with the architecture directory as its working directory. Its non-zero exit
  // is only in exit_code, which BestFailure turns into a failure.
  utils::CmdResult run =
      Deps.runner->RunCmdSysctlBest(ctx, install, kInstallTimeout, work.string());
  logger.Debugf("安装介质strout{}", run.std_out);
  logger.Debugf("安装介质strerr{}", run.std_err);
  // A failed installer has not installed the module: no clean-up, and the agent keeps running.
  if (auto failure = BestFailure(run)) {
    logger.Error(run.std_err);
    return Failure(logger, kCodeFailed, fmt::format("安装介质错误:{}", *failure), no_data);
  }

  // The answer's runtime starts here: it covers the service check, the clean-up and the launch,
  // not the downloads or the install.
  const auto start = Deps.clock->Monotonic();
  utils::CmdResult check = Deps.runner->RunCmdSysctl(ctx, kServiceCheck, kInstallTimeout);
  logger.Debugf("OS升级模块服务状态strout{}", check.std_out);
  logger.Debugf("OS升级模块服务状态strerr_{}", check.std_err);
  if (check.error) {
    return Failure(logger, kCodeFailed, fmt::format("OS升级模块服务状态检查错误:{}", *check.error),
                   no_data);
  }
  if (check.std_out.find("yes") == std::string::npos) {
    return Failure(logger, kCodeFailed, "OS升级模块服务状态检查错误, 请确认OS升级模块是否安装成功",
                   no_data);
  }

  // The glob stays outside the quotes so that the shell expands it.
  const std::string clean =
      fmt::format("rm -rf {}/*", utils::ShellQuote(Deps.AgentPath("var/tmp").string()));
  // The clean-up covers all of var/tmp, not only the architecture directory. Only a failure to run
  // it is checked here.
  utils::CmdResult cleaned = Deps.runner->RunCmdSysctl(ctx, clean, kCleanTimeout);
  logger.Debugf("清理目录strout{}", cleaned.std_out);
  logger.Debugf("清理目录strerr_{}", cleaned.std_err);
  if (cleaned.error) {
    return Failure(logger, kCodeFailed, fmt::format("清理目录错误:{}", *cleaned.error), no_data);
  }

  logger.Debug("关闭Agent");
  tasks_.Start("ostoolsSwitch", logger, [launch = Deps.roles, logger] {
    (void)launch(process::kOsToolsSwitch, {}, logger);
  });

  const auto runtime =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deps.clock->Monotonic() - start);
  // Both the content and the data come from the clean-up command's result.
  return Answer{kCodeOK, cleaned.std_out,
                ExecData({cleaned.std_out, cleaned.std_err, runtime.count(), cleaned.exit_code})};
}

std::optional<Answer> OSRegister::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析json出错: {}", error);
  return std::nullopt;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<OSRegister>(deps);
}

}  // namespace oska::event::os::osregister
