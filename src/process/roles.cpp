/*
 * Dispatches a child process started under a role name to one of four lifecycle routines. Each
 * routine builds shell commands, runs them through the RoleEnv's CommandRunner and logs the
 * outcome to the role's own log. RegisterAgentProcess matches argv[0] against the role table,
 * builds the RoleEnv (logger, runner, clock) and hands off to RunRole. RunRole guards the routine,
 * so a failure that escapes it is logged and mapped to the role's panic code. Only the update role
 * reports failure through a non-zero code; the other three return 0 whatever their commands did.
 */
#include "process/roles.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/context.h"
#include "base/guard.h"
#include "base/paths.h"
#include "log/setup.h"
#include "utils/cmd.h"

namespace oska::process {
namespace {

using namespace std::chrono_literals;

struct RoleInfo {
  std::string_view name;
  std::string_view log_file;  // below the install root
};

// FindRole scans this table linearly, so a name not listed here is neither run as a role nor given
// a log path.
constexpr std::array<RoleInfo, 4> kRoles = {{
    {kAgentUninstall, "var/log/logs/uninstall/uninstall.log"},
    {kAgentUpdate, "var/log/logs/update/update.log"},
    {kAgentRestart, "var/log/logs/restart/restart.log"},
    {kOsToolsSwitch, "var/log/logs/ostoolswitch/ostoolswitch.log"},
}};

constexpr std::int64_t kShortTimeout = 30;  // seconds: restart, stop, uninstall scripts
// Each update step gets the per-step limit of 300 seconds, so the three steps together stay within
// kAgentUpdateRoleLimit.
constexpr std::int64_t kUpdateTimeout = kAgentUpdateStepLimit.count();

const RoleInfo* FindRole(std::string_view name) {
  for (const auto& role : kRoles) {
    if (role.name == name) return &role;
  }
  return nullptr;
}

// A result counts as a time-out only when its error is the library's time-out error; callers
// report every other failure separately.
bool IsTimeout(const utils::CmdResult& r) { return r.error && r.error->Is(utils::kCmdTimeoutText); }

// Prints "<nil>" in the debug line when the command left no error.
std::string ErrorText(const utils::CmdResult& r) { return r.error ? r.error->text() : "<nil>"; }

// Runs one step of the update role and logs its four results; false when it failed.
bool UpdateStep(const RoleEnv& env, const std::string& command) {
  utils::CmdResult r = env.runner->RunCmdSysctl(nullptr, command, kUpdateTimeout);
  env.logger.Debugf("stdout: {}, stderr: {}, code: {}, syserr: {}", r.std_out, r.std_err,
                    r.exit_code, ErrorText(r));
  // A failed step logs only its error text here; agentUpdate stops at the first false, so the
  // later steps never run.
  if (r.ok()) return true;
  env.logger.Error(r.error->text());
  return false;
}

int agentUninstall(const std::vector<std::string>& args, const RoleEnv& env) {
  env.logger.Debugf("Agent Uninstall childProcess, pid:{}", ::getpid());
  // Only the first argument is read; a missing one counts as empty and skips the monitor removal.
  const std::string arg = args.empty() ? "" : args[0];
  env.logger.Debug(arg);
  if (arg == "1") {
    env.logger.Debug("Uninstall monitor");
    std::error_code ec;
    // With the error_code overload, a failed existence check does not throw; it counts as absent,
    // and the removal is skipped.
    if (std::filesystem::exists(kMonitorRemoveScript, ec)) {
      utils::CmdResult r =
          env.runner->RunCmdSysctl(nullptr, utils::ShellQuote(kMonitorRemoveScript), kShortTimeout);
      if (IsTimeout(r)) {
        env.logger.Error("执行卸载监控模块命令超时");
      } else if (!r.ok()) {
        env.logger.Errorf("执行卸载监控模块命令失败: {}", r.error->text());
      }
    }
  }
  // The agent's uninstall script runs whether or not the monitor removal succeeded; its path is
  // quoted as one shell word.
  utils::CmdResult r = env.runner->RunCmdSysctl(
      nullptr, utils::ShellQuote(base::AgentPath("usr/bin/uninstall.sh").string()), kShortTimeout);
  if (IsTimeout(r)) {
    env.logger.Error("执行卸载命令超时");
  } else if (!r.ok()) {
    env.logger.Errorf("执行卸载命令失败: {}", r.error->text());
  }
  // Uninstall exits 0 even when a script failed or timed out; failures appear only in the log.
  return 0;
}

int agentUpdate(const std::vector<std::string>& args, const RoleEnv& env) {
  env.logger.Debugf("Agent Update childProcess, pid:{}", ::getpid());
  // The package path is the first argument; any further arguments are ignored.
  const std::string file = args.empty() ? "" : args[0];
  env.logger.Debugf("agentFile:{}", file);
  // The path becomes one quoted word; an absolute path also cannot be read as an option.
  if (file.empty() || file.front() != '/') {
    env.logger.Errorf("agent package path is not absolute: {}", file);
    return 1;
  }
  // The steps run in order: the yum transaction with kUpdateRoleEnv set and its output sent to the
  // update log, then the manager reload, then the one restart.
  const std::array<std::string, kAgentUpdateSteps> steps = {
      fmt::format("{}=1 yum update -y {}  --disablerepo=\"*\" > {} 2>&1;", kUpdateRoleEnv,
                  utils::ShellQuote(file),
                  utils::ShellQuote(base::AgentPath("var/log/update.log").string())),
      // daemonReloadRunWithRunner: the new package may bring a new unit file.
      "systemctl daemon-reload",
      // The one restart of the update: the package's scriptlets left it to the role.
      "systemctl restart oska-agent",
  };
  // The first failing step ends the role with 1; for example, a failed yum transaction means no
  // reload and no restart.
  for (const std::string& step : steps) {
    if (!UpdateStep(env, step)) return 1;
  }
  return 0;
}

int agentRestart(const RoleEnv& env) {
  env.logger.Debugf("Agent Restart childProcess, pid:{}", ::getpid());
  utils::CmdResult r =
      env.runner->RunCmdSysctl(nullptr, "systemctl restart oska-agent", kShortTimeout);
  // A failed restart is logged, but the role still exits 0.
  if (!r.ok()) {
    env.logger.Error(r.error->text());
    return 0;
  }
  env.logger.Debugf("Agent Restart childProcess, pid:{}", ::getpid());
  return 0;
}

int ostoolsSwitch(const RoleEnv& env) {
  env.logger.Debugf("OsTool Switch childProcess, pid:{}", ::getpid());
  // The pause goes through the RoleEnv clock, so a test clock can skip the 15 seconds.
  env.clock->Sleep(base::Context::Background(), 15s, "uninstall delay");
  // The shell reports the unknown first word and goes on with the stop.
  utils::CmdResult r =
      env.runner->RunCmdSysctl(nullptr, "sleep15; systemctl stop oska-agent", kShortTimeout);
  if (!r.ok()) env.logger.Error(r.error->text());
  return 0;
}

}  // namespace

bool IsRoleName(std::string_view name) { return FindRole(name) != nullptr; }

std::string RoleLogPath(std::string_view role) {
  const RoleInfo* info = FindRole(role);
  return info ? base::AgentPath(info->log_file).string() : std::string();
}

int RunRole(std::string_view role, const std::vector<std::string>& args, const RoleEnv& env) {
  // Exit code for a failure that escapes the role: 1 for update, 0 for the rest. Because code
  // starts at this value, it is also the result when no branch below matches.
  const int panic_code = role == kAgentUpdate ? 1 : 0;
  int code = panic_code;
  base::RunGuarded(
      [&] {
        if (role == kAgentUninstall) {
          code = agentUninstall(args, env);
        } else if (role == kAgentUpdate) {
          code = agentUpdate(args, env);
        } else if (role == kAgentRestart) {
          code = agentRestart(env);
        } else if (role == kOsToolsSwitch) {
          code = ostoolsSwitch(env);
        }
      },
      [&](const std::string& what, const std::string& stack) {
        env.logger.Errorf("panic during submitTask recover:{},stackTrace:{}", what, stack);
        // Sets the panic code explicitly, so the result does not depend on what code held when the
        // failure escaped.
        code = panic_code;
      });
  return code;
}

std::optional<int> RegisterAgentProcess(int argc, char** argv,
                                        std::shared_ptr<utils::CommandRunner> runner) {
  // A missing argv or argv[0] means there is no role, and main carries on as the agent.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return std::nullopt;
  // The launcher sets argv[0] to the role's name; a program started by its path is the agent.
  const std::string name = argv[0];
  // The whole argv[0] string is compared with the role names, so the launcher must pass the bare
  // role name.
  const RoleInfo* role = FindRole(name);
  if (role == nullptr) return std::nullopt;

  // The arguments after argv[0] are passed to the role unparsed.
  std::vector<std::string> args(argv + 1, argv + argc);
  RoleEnv env;
  env.logger = log::Default();
  // The role's own log file is tried first. When it cannot be made, the default logger stays; when
  // its creation throws, the default logger also records why.
  try {
    if (auto logger = log::NewAgentChildProcessLog(RoleLogPath(role->name))) env.logger = *logger;
  } catch (const std::exception& e) {
    env.logger.Errorf("child process log: {}", e.what());
  }
  // A null runner falls back to the system command runner, so a role always has one to call.
  env.runner = runner ? std::move(runner) : utils::NewSystemCommandRunner();
  return RunRole(role->name, args, env);
}

}  // namespace oska::process
