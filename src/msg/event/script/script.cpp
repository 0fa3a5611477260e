#include "msg/event/script/script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "msg/event/event.h"
#include "msg/event/tools/temp_file.h"

extern char** environ;

namespace oska::event::script {
namespace {

std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Plain user names: letters, digits, '_', '.', '-' (not first), and a trailing '$' as machine
// accounts have it.
bool PlainUserName(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '.') return false;
  if (s.back() == '$') s.remove_suffix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

bool PlainEnvName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

ScriptOutcome Fail(std::int64_t code, std::string content) {
  ScriptOutcome o;
  o.code = code;
  o.content = std::move(content);
  return o;
}

ScriptOutcome Fail(const base::Error& refused) { return Fail(refused.code(), refused.text()); }

base::Error Refused(std::string text) { return base::Error(std::move(text)).WithCode(kCodeFailed); }

}  // namespace

base::Status checkParam(const std::vector<std::string>& params) {
  if (params.size() > kMaxParams) return Refused("脚本参数过多");
  for (const std::string& p : params) {
    std::size_t n = CodePoints(p);
    if (n > kMaxParamChars) return Refused(fmt::format("脚本参数长度为{}, 超出最大长度", n));
  }
  return base::Ok();
}

base::Status checkExeDir(const std::string& directory) {
  if (directory.size() > kMaxDirBytes) return Refused("执行目录过长");
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    // Other failures of the query (a directory the agent may not examine) are left to the
    // start of the process, which reports them.
    if (errno == ENOENT || errno == ENOTDIR) return Refused("执行目录不存在");
    return base::Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Refused("执行目录不存在");
  return base::Ok();
}

base::Result<UserInfo> checkUser(const std::string& user) {
  std::string name = user.empty() ? std::string("root") : user;
  if (name.size() > kMaxUserBytes) return Refused("用户名过长");
  std::optional<UserInfo> info;
  if (PlainUserName(name)) info = tools::LookupUser(name);
  if (!info) return Refused("用户检查失败,可能因为用户名不存在");
  return *info;
}

base::Status checkEnv(const std::map<std::string, std::string>& environment) {
  if (environment.size() > kMaxEnv) return Refused("环境参数过多");
  for (const auto& [name, value] : environment) {
    // A name with '=' or a NUL byte would set some other variable, or none.
    if (!PlainEnvName(name)) return Refused(fmt::format("环境参数名无效:{}", name));
  }
  return base::Ok();
}

namespace {

// The prefix of the agent's configuration overrides, compared without regard to case.
bool AgentOverride(std::string_view name) {
  constexpr std::string_view kPrefix = "OSKA-AGENT_";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> mergeEnv(char** inherited, const std::map<std::string, std::string>& extra,
                                  const UserInfo* user) {
  const bool other_user = user != nullptr && user->uid != 0;
  std::map<std::string, std::string> identity;
  if (other_user) {
    identity = {{"HOME", user->home}, {"USER", user->name}, {"LOGNAME", user->name}};
  }
  std::vector<std::string> env;
  for (char** e = inherited; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (extra.count(name) != 0 || identity.count(name) != 0) continue;
    if (other_user && AgentOverride(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : identity) {
    if (extra.count(name) == 0) env.push_back(fmt::format("{}={}", name, value));
  }
  for (const auto& [name, value] : extra) env.push_back(fmt::format("{}={}", name, value));
  return env;
}

base::Result<std::string> decodeScript(const std::string& text, const log::Logger& logger) {
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) {
    logger.Errorf("base64解码错误:{}", decoded.error());
    return decoded.error();
  }
  return std::move(decoded).value();
}

base::Result<std::filesystem::path> prepareTempScript(HostFiles& files, const std::string& script,
                                                      const std::filesystem::path& directory,
                                                      const log::Logger& logger) {
  if (auto st = files.MakePrivateDir(directory); !st.ok()) {
    logger.Errorf("创建临时目录失败:{}", st.error());
    return st.error();
  }
  tools::ScriptFile file =
      tools::WriteScriptFile(files, {.dir = directory, .content = script, .mode = kScriptFileMode});
  if (!file.error) return file.path;
  switch (file.failed) {
    case tools::ScriptFileStep::kCreate:
      logger.Errorf("创建临时文件失败:{}", *file.error);
      break;
    case tools::ScriptFileStep::kMode:
      logger.Errorf("设置脚本权限失败:{}", *file.error);
      break;
    case tools::ScriptFileStep::kWrite:
    case tools::ScriptFileStep::kClose:
      logger.Errorf("写入临时文件失败:{}", *file.error);
      break;
  }
  return *file.error;
}

base::Status setUserOwnership(const std::filesystem::path& path, const UserInfo& user,
                              const log::Logger& logger) {
  if (::lchown(path.c_str(), user.uid, user.gid) != 0) {
    base::Error e(fmt::format("chown {}: {}", path.string(), std::strerror(errno)));
    logger.Errorf("设置脚本属组错误:{}", e);
    return e;
  }
  return base::Ok();
}

base::Result<utils::LaunchPlan> buildCommand(const std::filesystem::path& path,
                                             const std::vector<std::string>& params,
                                             const UserInfo& user, const std::string& directory,
                                             std::vector<std::string> environment) {
  utils::LaunchPlan plan;
  plan.program = std::string(tools::kInterpreter);
  // A script must not run on past a crash of the agent, beside its own rerun.
  plan.track = true;
  plan.argv = {std::string(tools::kInterpreter), path.string()};
  plan.argv.insert(plan.argv.end(), params.begin(), params.end());
  plan.env = std::move(environment);
  plan.dir = directory;
  // An agent that is not root can only run scripts as itself; root always sets the identity,
  // which also drops its own supplementary groups.
  if (::geteuid() == 0 || user.uid != ::geteuid() || user.gid != ::getegid()) {
    auto groups = utils::GroupsOf(user.name, user.gid);
    if (!groups.ok()) return groups.error();
    plan.user = utils::Credentials{user.uid, user.gid, std::move(groups).value()};
  }
  return plan;
}

ScriptOutcome handleCommandResult(const tools::TimedLaunch& launch, const base::ContextPtr& limit,
                                  const log::Logger& logger) {
  const utils::LaunchOutcome& run = launch.run;
  ScriptOutcome o;
  o.runtime_ms = launch.runtime_ms;
  o.std_out = run.out;
  o.std_err = run.err;
  o.exit_code = tools::ExitCode(run);
  if (limit && limit->Done()) {
    logger.Error(tools::kScriptTimeoutText);
    o.code = kCodeTimeout;
    o.content = std::string(tools::kScriptTimeoutText);
    return o;
  }
  if (run.start_error) logger.Errorf("{}", *run.start_error);
  o.code = kCodeFailed;
  o.content = fmt::format("Error waiting for command:{} {} {}", o.exit_code, o.std_out, o.std_err);
  // What a script prints may be its own parameters or environment (an echo, a trace), which
  // may be passwords: the answer carries the output, the log its size.
  logger.Debugf("Error waiting for command:{} (standard output {} bytes, standard error {} bytes)",
                o.exit_code, o.std_out.size(), o.std_err.size());
  return o;
}

void msgScript::Decode(FieldReader& r, msgScript& out) {
  r.Text("script", out.Script);
  out.HasParam = r.TextList("param", out.Param);
  r.Text("executeUser", out.ExeUser);
  r.Text("executeDirectory", out.ExeDir);
  out.HasEnv = r.TextMap("envParams", out.EnvParam);
  r.Int("timeout", out.ScriptTime);
}

ScriptOutcome Script::ScriptExec(const log::Logger& logger, const base::ContextPtr& parent,
                                 const std::string& script, const std::vector<std::string>* params,
                                 const std::string& user, const std::string& directory,
                                 const std::map<std::string, std::string>* environment,
                                 std::int64_t timeout) {
  auto [limit, cancel] = tools::TimeLimit(parent, timeout);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel};

  auto decoded = decodeScript(script, logger);
  if (!decoded.ok()) return Fail(kCodeFailed, fmt::format("base64解码错误:{}", decoded.error()));
  if (decoded->empty()) {
    logger.Error("脚本为空");
    return Fail(kCodeFailed, "脚本为空");
  }
  if (params != nullptr) {
    if (auto st = checkParam(*params); !st.ok()) return Fail(st.error());
  }
  auto account = checkUser(user);
  if (!account.ok()) return Fail(account.error());
  if (!directory.empty()) {
    if (auto st = checkExeDir(directory); !st.ok()) return Fail(st.error());
  }
  static const std::map<std::string, std::string> kNoEnv;
  const auto& extra = environment != nullptr ? *environment : kNoEnv;
  if (auto st = checkEnv(extra); !st.ok()) return Fail(st.error());
  std::vector<std::string> env = mergeEnv(environ, extra, &*account);

  auto path = prepareTempScript(*Deps.files, *decoded, Deps.AgentPath("tmp"), logger);
  if (!path.ok()) {
    return Fail(kCodePrepare, fmt::format("创建临时脚本文件失败:{}", path.error()));
  }
  tools::RemoveOnExit remove(*Deps.files, *path);

  if (auto st = setUserOwnership(*path, *account, logger); !st.ok()) {
    return Fail(kCodePrepare, fmt::format("设置脚本文件所有者失败:{}", st.error()));
  }
  static const std::vector<std::string> kNoParams;
  auto plan = buildCommand(*path, params != nullptr ? *params : kNoParams, *account, directory,
                           std::move(env));
  tools::TimedLaunch launch;
  if (plan.ok()) {
    launch = tools::LaunchTimed(*Deps.runner, *Deps.clock, *plan, limit);
  } else {
    launch.run.start_error = plan.error();
  }
  const utils::LaunchOutcome& run = launch.run;
  if (run.start_error || !run.exited || run.killed || tools::ExitCode(run) != 0) {
    return handleCommandResult(launch, limit, logger);
  }
  ScriptOutcome o;
  o.std_out = std::move(launch.run.out);
  o.std_err = std::move(launch.run.err);
  o.runtime_ms = launch.runtime_ms;
  return o;
}

std::optional<Answer> Script::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析JSON出错{}:", error);
  return std::nullopt;
}

Answer Script::Run(const Task& task, msgScript& m) {
  return tools::ScriptAnswer(ScriptExec(task.log, task.ctx, m.Script,
                                        m.HasParam ? &m.Param : nullptr, m.ExeUser, m.ExeDir,
                                        m.HasEnv ? &m.EnvParam : nullptr, m.ScriptTime));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<Script>(deps);
}

}  // namespace oska::event::script
