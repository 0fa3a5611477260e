/*
 * Carries out a REPOMIRROR task in a fixed order: it checks that the target directory exists and
 * that rsync is present, validates the user, host and module, decodes the Base64 password into a
 * root-only file, writes the rsync command into a script in the work directory, and runs that
 * script through the interpreter under the task's time limit. A Cleanup set up before the first
 * check removes the password file and empties the work directory on every return. Early failures
 * go through Early; a run that started answers its exit code, stdout, stderr and runtime.
 */
#include "msg/event/repomirror/repomirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/posix.h"
#include "msg/event/tools/cleanup.h"
#include "msg/event/tools/script/script_run.h"
#include "utils/cmd.h"
#include "utils/run_as.h"

extern char** environ;

namespace oska::event::repomirror {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kVersionTimeout = 30;  // seconds of "rsync --version"
// Owner-read only; WritePassword removes any old file first, so the file is always created fresh
// with this mode.
constexpr mode_t kPasswordMode = 0400;
constexpr mode_t kScriptMode = 0700;
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxModuleBytes = 1024;

// The cast to unsigned char comes first because std::isalnum on a negative char, as bytes above
// 0x7F are where char is signed, is undefined.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// The early failures: the text as content and as the data's stderr, returncode 20001.
Answer Early(std::int64_t code, std::string content, std::string stderr_text) {
  // The answer's code is the caller's choice (kCodeHost or kCodeFailed), while data.returncode is
  // always kCodeFailed.
  Answer a;
  a.code = code;
  a.content = std::move(content);
  a.data = types::Json::object();
  a.data["returncode"] = kCodeFailed;
  a.data["stderr"] = std::move(stderr_text);
  return a;
}

Answer Early(std::int64_t code, const std::string& content) {
  return Early(code, content, content);
}

// A parse error names the token it stopped at, which may be a piece of the password: the log
// line leaves it out.
std::string ForLog(const base::Error& e) {
  // Everything from the first "; last read:" on is cut; a text without that marker is returned
  // whole.
  std::string text = e.text();
  if (auto at = text.find("; last read:"); at != std::string::npos) text.resize(at);
  return text;
}

// The directory of the password file holds nothing anybody but root may read or replace.
base::Status PreparePasswordDir(HostFiles& files, const fs::path& dir) {
  // The directory is made if it is missing; the checks below then decide whether it is kept as it
  // is, narrowed or refused.
  if (auto made = files.MakeDirectories(dir, 0777); !made.ok()) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("{}: not a directory", dir.string()));
  // A directory owned by anyone but the effective user is refused rather than changed.
  if (st.st_uid != ::geteuid()) {
    return base::Error(
        fmt::format("{}: owned by uid {}, not by the agent", dir.string(), st.st_uid));
  }
  // chmod runs only when group or other bits are set, and it keeps only the owner bits: 0755
  // becomes 0700, while 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return base::Error(fmt::format("chmod {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  return base::Ok();
}

// The password file, new and readable by root only. A file left by a run that never finished
// is replaced.
base::Status WritePassword(HostFiles& files, const fs::path& path, std::string_view password) {
  // The directory is checked before the file is touched; removing any old file lets WriteNewFile
  // create it with kPasswordMode.
  if (auto st = PreparePasswordDir(files, path.parent_path()); !st.ok()) return st;
  if (auto removed = files.Remove(path); !removed.ok()) return removed.error();
  return files.WriteNewFile(path, password, kPasswordMode);
}

// Every file of the work directory; directories that are not empty stay.
void EmptyWorkDir(HostFiles& files, const fs::path& dir) {
  // Entries are collected first and removed afterwards, so removal never disturbs the iteration; a
  // failure to open or advance the listing just ends it, and each removal's failure is ignored.
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& p : entries) (void)files.Remove(p);
}

}  // namespace

void RepoMirrorMsg::Decode(FieldReader& r, RepoMirrorMsg& out) {
  r.Text("messageId", out.MessageID);
  r.Int("bandwidth", out.Bandwidth);
  r.Text("rsyncUser", out.RsyncUser);
  r.Text("webVip", out.WebVip);
  r.Text("rsyncModule", out.RsyncModule);
  r.Text("directoryPath", out.DirectoryPath);
  r.Text("password", out.Password);
  r.Int("timeout", out.Timeout);
}

base::Result<ExeUser> checkExeUser(const std::string& name) {
  if (name.size() > kMaxUserBytes) return base::Error("用户名过长");
  std::optional<tools::UserInfo> user = tools::LookupUser(name);
  if (!user) return base::Error("用户名不存在");
  return ExeUser{user->uid, user->gid};
}

bool PlainRsyncUser(std::string_view s) {
  // Only letters, digits, '_', '.' and '-' are accepted, and the first byte may be neither '-' nor
  // '.': "mirror_1" passes, while "-e", ".x" and anything with '@' or ':' fail.
  return !s.empty() && s.size() <= kMaxUserBytes && s.front() != '-' && s.front() != '.' &&
         AllOf(s, [](char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool PlainRsyncHost(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostBytes) return false;
  // The bracketed form needs at least four bytes, so "[::1]" (five) passes while "[:]" (three)
  // fails, and its inside may hold only hex digits, ':' and '.'.
  if (s.front() == '[') {
    if (s.size() < 4 || s.back() != ']') return false;
    std::string_view inner = s.substr(1, s.size() - 2);
    return AllOf(inner, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
  }
  return IsAlnum(s.front()) && AllOf(s, [](char c) { return IsAlnum(c) || c == '.' || c == '-'; });
}

bool PlainRsyncModule(std::string_view s) { return !s.empty() && s.size() <= kMaxModuleBytes; }

// For example, bandwidth 2048, user root, host h, module m and directory /d give: rsync -avz
// --delete --bwlimit=2048, the quoted --password-file word, --, root@h::m, /d. The bandwidth is an
// integer, so it needs no quoting.
std::string RsyncCommand(std::int64_t bandwidth, const std::string& user, const std::string& host,
                         const std::string& module, const std::string& directory,
                         const std::string& password_file) {
  // The options end before the first task value: a target directory starting with '-' stays a
  // directory.
  return fmt::format("rsync -avz --delete --bwlimit={} {} -- {} {}", bandwidth,
                     utils::ShellQuote("--password-file=" + password_file),
                     utils::ShellQuote(fmt::format("{}@{}::{}", user, host, module)),
                     utils::ShellQuote(directory));
}

// The answer is kCodeFailed with an empty data object, so no step of Run is reached; the log line
// goes through ForLog.
std::optional<Answer> RepoMirror::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析JSON出错:{}", ForLog(error));
  Answer a;
  a.code = kCodeFailed;
  a.content = fmt::format("解析JSON出错:{}", error.text());
  a.data = types::Json::object();
  return a;
}

Answer RepoMirror::Run(const Task& task, RepoMirrorMsg& m) {
  const base::ContextPtr& ctx = task.ctx;
  const log::Logger& logger = task.log;
  const fs::path password_file = Deps.AgentPath(kPasswordFile);
  const fs::path work_dir = Deps.AgentPath(kWorkDir);
  // It is registered before the first check, so every return below, early or not, removes the
  // password file and empties the work directory.
  tools::Cleanup clean_up([&] {
    (void)Deps.files->Remove(password_file);
    EmptyWorkDir(*Deps.files, work_dir);
  });

  struct stat st {};
  const bool found = ::stat(m.DirectoryPath.c_str(), &st) == 0;
  // errno is saved right after stat, before fmt::format or any other call can change it.
  const int stat_errno = errno;
  if (!found || !S_ISDIR(st.st_mode)) {
    const std::string why = fmt::format("stat {}: {}", m.DirectoryPath,
                                        found ? "not a directory" : base::ErrnoText(stat_errno));
    return Early(kCodeHost, fmt::format("目录 {} 不存在", m.DirectoryPath), why);
  }
  // Finding rsync at the fixed host path is enough; only when it is absent there does "rsync
  // --version" run, and only an error from that run ends the task.
  if (!fs::exists(Deps.HostPath(kRsyncProgram))) {
    utils::CmdResult version = Deps.runner->RunCmdSysctl(ctx, "rsync --version", kVersionTimeout);
    if (version.error) {
      return Early(kCodeHost, "未检测到rsync，请先安装rsync工具", version.error->text());
    }
  }
  // The values are judged only after the host checks, so a host without the directory or without
  // rsync answers kCodeHost first.
  if (!PlainRsyncUser(m.RsyncUser)) return Early(kCodeFailed, "rsync用户名不合法");
  if (!PlainRsyncHost(m.WebVip)) return Early(kCodeFailed, "rsync服务器地址不合法");
  if (!PlainRsyncModule(m.RsyncModule)) return Early(kCodeFailed, "rsync模块名不合法");

  // A directory that cannot be prepared shows in the script's creation below.
  if (auto prepared = Deps.files->MakePrivateDir(work_dir); !prepared.ok()) {
    logger.Debugf("prepare {}: {}", work_dir.string(), prepared.error());
  }
  // A password that is not valid Base64 ends the task before any password file is written.
  auto password = base::Base64Decode(m.Password);
  if (!password.ok()) return Early(kCodeFailed, "密码解析失败", password.error().text());
  if (auto written = WritePassword(*Deps.files, password_file, *password); !written.ok()) {
    return Early(kCodeFailed, "写入密码文件失败", written.error().text());
  }

  const std::string command = RsyncCommand(m.Bandwidth, m.RsyncUser, m.WebVip, m.RsyncModule,
                                           m.DirectoryPath, password_file.string());
  const std::string script_text = command + "\n";
  base::Random& random = *Deps.random;
  // The name callback gives a random 16-hex-digit suffix: Next() returning 255 gives
  // rsync_00000000000000ff.sh.
  tools::ScriptFile script = tools::WriteScriptFile(
      *Deps.files,
      {.dir = work_dir, .content = script_text, .mode = kScriptMode, .name = [&random] {
         return fmt::format("rsync_{:016x}.sh", random.Next());
       }});
  if (script.error) return Early(kCodeFailed, "创建临时脚本失败", script.error->text());
  const fs::path& script_path = script.path;
  auto root = checkExeUser("root");
  if (!root.ok()) return Early(kCodeHost, root.error().text());
  // lchown acts on the path itself and does not follow a link, handing the script to root's ids.
  if (::lchown(script_path.c_str(), root->uid, root->gid) != 0) {
    return Early(kCodeFailed, "创建临时脚本失败",
                 fmt::format("chown {}: {}", script_path.string(), base::ErrnoText(errno)));
  }

  // A shutdown during the pause shows as a run that could not start.
  (void)Deps.clock->Sleep(ctx ? ctx : base::Context::Background(), kPause, "rsync pause");

  // The limit starts after the pause, so the kPause seconds do not count against m.Timeout;
  // end_limit cancels it on every way out.
  auto [limit, cancel] = tools::TimeLimit(ctx, m.Timeout);
  tools::Cleanup end_limit([cancel = cancel] { cancel(); });
  utils::LaunchPlan plan;
  plan.program = std::string(tools::kInterpreter);
  plan.argv = {std::string(tools::kInterpreter), script_path.string()};
  // The script runs as the interpreter's argument with a copy of every variable in the agent's
  // environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.env.emplace_back(*e);
  tools::TimedLaunch launch = tools::LaunchTimed(*Deps.runner, *Deps.clock, plan, limit);
  utils::LaunchOutcome& run = launch.run;
  const std::int64_t runtime = launch.runtime_ms;

  Answer a;
  a.data = types::Json::object();
  // A process that never started answers kCodeFailed, both as code and as returncode, with its
  // error text as content.
  if (run.start_error) {
    logger.Errorf("rsync: {}", *run.start_error);
    a.code = kCodeFailed;
    a.content = run.start_error->text();
    a.data["returncode"] = kCodeFailed;
  } else {
    const std::int64_t status = tools::ExitCode(run);
    a.data["returncode"] = status;
    // Status 127 is the shell's command-not-found status and maps to kCodeNotFound. Any other
    // non-zero status becomes the answer code as it is, so 23 answers 23, and status 0 leaves code
    // untouched.
    if (status == 127) {
      a.code = kCodeNotFound;
      a.content = run.err;
    } else if (status != 0) {
      a.code = status;
      a.content = run.err;
    }
  }
  a.data["runtime"] = runtime;
  // run's buffers are moved out only here, after the failure branches have copied run.err into
  // content.
  a.data["stderr"] = std::move(run.err);
  a.data["stdout"] = std::move(run.out);
  return a;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<RepoMirror>(deps);
}

}  // namespace oska::event::repomirror
