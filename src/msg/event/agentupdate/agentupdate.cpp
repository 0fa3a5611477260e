#include "msg/event/agentupdate/agentupdate.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/download/fetch.h"
#include "process/roles.h"
#include "utils/cmd.h"
#include "utils/host.h"

namespace oska::event::agentupdate {

using tools::EncodeInfo;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartDelay = 5s;
// How long the first pass waits for the role's restart before it looks at what the role did:
// the role's own limits, and a minute for its start, so that no failure is answered while the
// role may still be working.
constexpr auto kRestartWait = process::kAgentUpdateRoleLimit + 60s;
constexpr auto kDownloadTimeout = 30s;
constexpr std::string_view kDownloadPath = "/torva-manager/client-last-agent/";
// The package is installed as root from here: nobody else may write into it.
constexpr mode_t kPackageDirMode = 0700;
// The agent's package is some tens of megabytes.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

constexpr std::string_view kSleepStart = "agent update start";
constexpr std::string_view kSleepRestart = "agent update restart";

// A file name that is one plain path component.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

std::string ErrorText(const utils::CmdResult& r) { return r.error ? r.error->text() : "<nil>"; }

types::Json UpdateData(std::string upgraded_version, std::string installed_at) {
  types::Json data = types::Json::object();
  data["upgradedVersion"] = std::move(upgraded_version);
  data["installedAt"] = std::move(installed_at);
  return data;
}

}  // namespace

void AgentUpdate::StartRole(const std::string& package, const log::Logger& logger) {
  logger.Debug("Agent Update Start");
  launches_.Start("agentUpdate", logger, [launcher = Deps.roles, package, logger] {
    (void)launcher(process::kAgentUpdate, {package}, logger);
  });
}

base::Result<PendingUpdate> AgentUpdate::checkUpdate(const log::Logger& logger,
                                                     const std::string& msg_id) {
  const fs::path path = Deps.AgentPath(kStateFile);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return PendingUpdate{};
  auto info = tools::ReadInfo(logger, path);
  if (!info.ok()) return info.error();
  PendingUpdate p;
  if (info->messageId == msg_id) {
    p.pending = true;
    p.before = info->currentVersion;
  }
  return p;
}

base::Status AgentUpdate::writeJSON(const fs::path& path, const agentUpdateInfo& info) {
  if (auto st = Deps.files->MakeDirectories(path.parent_path(), 0755); !st.ok()) return st;
  return Deps.files->ReplaceFile(path, EncodeInfo(info), 0644);
}

base::Result<std::string> AgentUpdate::GetPackageRelease() {
  auto release = utils::GetOsRelease(Deps.host_root);
  if (!release.ok()) return release.error();
  return PackageReleaseTag(*release);
}

base::Result<std::string> AgentUpdate::GetInstalledVersion(const base::ContextPtr& ctx,
                                                           const std::string& name) {
  utils::CmdResult r =
      Deps.runner->RunCmdSysctl(ctx, "rpm -qi " + utils::ShellQuote(name), kRpmTimeout);
  if (!r.ok()) return base::Error(fmt::format("{}: {}", ErrorText(r), r.std_err));
  return parseVersion(r.std_out);
}

base::Result<std::string> AgentUpdate::GetPackageVersion(const base::ContextPtr& ctx,
                                                         const fs::path& file) {
  utils::CmdResult r = Deps.runner->RunCmdSysctl(
      ctx, "rpm -qip -- " + utils::ShellQuote(file.string()), kRpmTimeout);
  if (!r.ok()) return base::Error(fmt::format("{}: {}", ErrorText(r), r.std_err));
  if (r.std_out.empty()) return base::Error("agent升级包版本信息获取失败");
  return parseVersion(r.std_out);
}

base::Result<UpdateAnswer> AgentUpdate::agentUpdate(
    const base::ContextPtr& ctx, const log::Logger& logger, const std::string& /*pre_scripts*/,
    const std::string& post_scripts, const std::string& agent_version, const std::string& server_ip,
    const std::string& msg_id) {
  // A step cut by the agent's own stop failed for no fault of the host or the package: the pass
  // sends nothing, and the task runs again after the restart.
  auto fail = [&](std::string text, const std::string& cause) -> base::Result<UpdateAnswer> {
    if (ctx && ctx->Done()) return ctx->Err().value_or(base::CanceledError());
    logger.Errorf("{}{}", text, cause);
    return UpdateAnswer{std::move(text), kCodeFailure, agent_version, ""};
  };

  auto pending = checkUpdate(logger, msg_id);
  if (!pending.ok()) {
    std::string text = fmt::format("检查更新状态失败{}", pending.error().text());
    logger.Error(text);
    return UpdateAnswer{std::move(text), kCodeFailure, agent_version, ""};
  }

  const fs::path dir = Deps.AgentPath(kPackageDir);
  if (auto st = tools::EnsureDirectory(*Deps.files, dir, kPackageDirMode); !st.ok()) {
    return fail("升级包获取失败", st.error().text());
  }
  auto tag = GetPackageRelease();
  if (!tag.ok()) return fail("系统版本获取失败", tag.error().text());
  auto arch = Deps.Arch(ctx);
  if (!arch.ok()) return fail("系统架构信息获取失败", arch.error().text());

  const std::string name = fmt::format("oska-agent-last-{}-{}.rpm", *arch, *tag);
  if (!IsPlainName(name)) return fail("升级包获取失败", "package name " + name);
  const fs::path package = dir / name;
  const tools::DownloadEnv env = tools::DownloadEnvFor(Deps, logger);
  const tools::DownloadOptions options =
      tools::DownloadOptionsFor(Deps, kMaxPackageBytes, kDownloadTimeout);
  std::string url;
  if (tools::AllowsPlainHttp(server_ip)) {
    url = fmt::format("{}{}{}", server_ip, kDownloadPath, name);
  } else {
    url = fmt::format("https://{}{}{}", server_ip, kDownloadPath, name);
  }
  // The role installs this file as root: a damaged or forged package stops here.
  if (auto fetched = tools::FetchInto(Deps, ctx, env, url, package, options,
                                      tools::PackageClaim{std::string(kAgentPackage)});
      !fetched.ok()) {
    const bool refused = fetched.failure->step == tools::FetchStep::kCheck;
    return fail(refused ? "升级包校验失败" : "升级包获取失败", fetched.failure->error.text());
  }

  auto installed = GetInstalledVersion(ctx, std::string(kAgentPackage));
  if (!installed.ok()) return fail("agent版本信息获取失败", installed.error().text());
  auto offered = GetPackageVersion(ctx, package);
  if (!offered.ok()) return fail("agent升级包版本信息获取失败", offered.error().text());
  auto order = compareVersion(*installed, *offered);
  if (!order.ok()) return fail("agent版本信息检查失败", order.error().text());

  if (*order >= 0) {
    if (!pending->pending) return UpdateAnswer{"已经是最新的版本，无需升级", 0, *installed, ""};
    return UpdateAnswer{
        fmt::format("升级成功， 升级前版本： {}, 升级后版本：{}", pending->before, *installed), 0,
        *installed, ""};
  }
  if (pending->pending) return fail("升级失败", "");

  if (auto st = writeJSON(Deps.AgentPath(kStateFile), {msg_id, *installed, "", post_scripts});
      !st.ok()) {
    logger.Errorf("升级文件写入失败{}", st.error().text());
    return UpdateAnswer{"升级文件写入失败", kCodeFailure, "", ""};
  }
  if (!Deps.clock->Sleep(ctx, kStartDelay, kSleepStart)) {
    return ctx->Err().value_or(base::CanceledError());
  }
  StartRole(package.string(), logger);
  if (!Deps.clock->Sleep(ctx, kRestartWait, kSleepRestart)) {
    return ctx->Err().value_or(base::CanceledError());
  }

  // No restart came: the role failed before it, or it installed the package and could not
  // restart the service. The installed version tells which.
  auto now = GetInstalledVersion(ctx, std::string(kAgentPackage));
  if (!now.ok()) return fail("升级失败", now.error().text());
  auto after = compareVersion(*now, *offered);
  if (!after.ok() || *after < 0) return fail("升级失败", "");
  return UpdateAnswer{fmt::format("升级成功， 升级前版本： {}, 升级后版本：{}", *installed, *now),
                      0, *now, ""};
}

Answer AgentUpdate::Run(const Task& task, Request& request) {
  std::string version, server;
  if (Pool != nullptr) {
    const auto& cfg = Pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) {
      version = cfg->Base->Version;
      server = cfg->Base->ServerIP;
    }
  }
  auto done = agentUpdate(task.ctx, task.log, request.PreScripts, request.PostScripts, version,
                          server, task.record.MsgKey);
  // Only the agent's stop ends a pass without an answer; the base sends nothing for it and the
  // task runs again after the restart.
  if (!done.ok()) return Answer{kCodeFailure, done.error().text(), UpdateData(version, "")};
  return Answer{done->code, std::move(done->content),
                UpdateData(std::move(done->upgradedVersion), std::move(done->installedAt))};
}

std::optional<Answer> AgentUpdate::BadBody(const Task& task, const base::Error& error) {
  return Failure(task.log, kCodeBadBody, fmt::format("解析JSON出错{}:", error.text()),
                 UpdateData("", ""));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<AgentUpdate>(deps);
}

}  // namespace oska::event::agentupdate
