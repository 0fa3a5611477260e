#include "msg/event/repomirror/repomirror.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/posix.h"
#include "msg/event/tools/answer.h"
#include "msg/event/tools/body.h"
#include "msg/event/tools/cleanup.h"
#include "msg/event/tools/temp_file.h"
#include "utils/cmd.h"
#include "utils/run_as.h"
#include "utils/safe_file.h"

extern char** environ;

namespace oska::event::repomirror {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kVersionTimeout = 30;  // seconds of "rsync --version"
constexpr mode_t kPasswordMode = 0400;
constexpr mode_t kScriptMode = 0700;
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxModuleBytes = 1024;

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// The early failures: the text as content and as the data's stderr, returncode 20001.
MirrorAnswer Early(std::int64_t code, std::string content, std::string stderr_text) {
  MirrorAnswer a;
  a.code = code;
  a.content = std::move(content);
  a.data = types::Json::object();
  a.data["returncode"] = kCodeFailed;
  a.data["stderr"] = std::move(stderr_text);
  return a;
}

MirrorAnswer Early(std::int64_t code, const std::string& content) {
  return Early(code, content, content);
}

// A parse error names the token it stopped at, which may be a piece of the password: the log
// line leaves it out.
std::string ForLog(const base::Error& e) {
  std::string text = e.text();
  if (auto at = text.find("; last read:"); at != std::string::npos) text.resize(at);
  return text;
}

// The directory of the password file holds nothing anybody but root may read or replace.
base::Status PreparePasswordDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("{}: not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return base::Error(
        fmt::format("{}: owned by uid {}, not by the agent", dir.string(), st.st_uid));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return base::Error(fmt::format("chmod {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  return base::Ok();
}

// The password file, new and readable by root only. A file left by a run that never finished
// is replaced.
base::Status WritePassword(const fs::path& path, std::string_view password) {
  if (auto st = PreparePasswordDir(path.parent_path()); !st.ok()) return st;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error(fmt::format("remove {}: {}", path.string(), base::ErrnoText(errno)));
  }
  return utils::WriteNewFile(path, password, kPasswordMode);
}

// A new script "rsync_<random>.sh" in `dir`, created exclusively with mode 0700.
base::Result<std::pair<fs::path, base::UniqueFd>> CreateScript(const fs::path& dir,
                                                               base::Random& random) {
  base::Error last("no free script name");
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = dir / fmt::format("rsync_{:016x}.sh", random.Next());
    auto fd = utils::CreateExclusive(path, kScriptMode);
    if (fd.ok()) return std::make_pair(std::move(path), std::move(fd).value());
    last = fd.error();
  }
  return last;
}

// Every file of the work directory; directories that are not empty stay.
void EmptyWorkDir(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& p : entries) fs::remove(p, ec);
}

std::int64_t ExitStatus(const utils::LaunchOutcome& run) {
  if (run.exited && WIFEXITED(run.wait_status)) return WEXITSTATUS(run.wait_status);
  return -1;  // ended by a signal, the time limit's kill among them
}

// The time limit of the run below `parent`; a limit of 0 or less has already passed.
std::pair<base::ContextPtr, base::CancelFunc> TimeLimit(const base::ContextPtr& parent,
                                                        std::int64_t seconds) {
  base::ContextPtr base = parent ? parent : base::Context::Background();
  if (seconds <= 0) {
    auto [ctx, cancel] = base::Context::WithCancel(base);
    ctx->Cancel(base::DeadlineExceededError());
    return {ctx, cancel};
  }
  constexpr std::int64_t kMaxSeconds = 10LL * 365 * 24 * 3600;
  return base::Context::WithTimeout(base, std::chrono::seconds(std::min(seconds, kMaxSeconds)));
}

}  // namespace

Decoded DecodeRepoMirror(std::string_view body) {
  Decoded d;
  tools::FieldReader r(body);
  r.Text("messageId", d.body.MessageID);
  r.Int("bandwidth", d.body.Bandwidth);
  r.Text("rsyncUser", d.body.RsyncUser);
  r.Text("webVip", d.body.WebVip);
  r.Text("rsyncModule", d.body.RsyncModule);
  r.Text("directoryPath", d.body.DirectoryPath);
  r.Text("password", d.body.Password);
  r.Int("timeout", d.body.Timeout);
  d.error = r.error();
  return d;
}

base::Result<ExeUser> checkExeUser(const std::string& name) {
  if (name.size() > kMaxUserBytes) return base::Error("用户名过长");
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return base::Error("用户名不存在");
    return ExeUser{pw.pw_uid, pw.pw_gid};
  }
}

bool PlainRsyncUser(std::string_view s) {
  return !s.empty() && s.size() <= kMaxUserBytes && s.front() != '-' && s.front() != '.' &&
         AllOf(s, [](char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool PlainRsyncHost(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostBytes) return false;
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

RepoMirror::RepoMirror(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

MirrorAnswer RepoMirror::repoMirrors(const base::ContextPtr& ctx, const log::Logger& logger,
                                     const RepoMirrorMsg& m) {
  const fs::path password_file = Deps.AgentPath(kPasswordFile);
  const fs::path work_dir = Deps.AgentPath(kWorkDir);
  tools::Cleanup clean_up([&] {
    ::unlink(password_file.c_str());
    EmptyWorkDir(work_dir);
  });

  struct stat st {};
  const bool found = ::stat(m.DirectoryPath.c_str(), &st) == 0;
  const int stat_errno = errno;
  if (!found || !S_ISDIR(st.st_mode)) {
    const std::string why = fmt::format("stat {}: {}", m.DirectoryPath,
                                        found ? "not a directory" : base::ErrnoText(stat_errno));
    return Early(kCodeHost, fmt::format("目录 {} 不存在", m.DirectoryPath), why);
  }
  if (!fs::exists(Deps.HostPath(kRsyncProgram))) {
    utils::CmdResult version = Deps.runner->RunCmdSysctl(ctx, "rsync --version", kVersionTimeout);
    if (version.error) {
      return Early(kCodeHost, "未检测到rsync，请先安装rsync工具", version.error->text());
    }
  }
  if (!PlainRsyncUser(m.RsyncUser)) return Early(kCodeFailed, "rsync用户名不合法");
  if (!PlainRsyncHost(m.WebVip)) return Early(kCodeFailed, "rsync服务器地址不合法");
  if (!PlainRsyncModule(m.RsyncModule)) return Early(kCodeFailed, "rsync模块名不合法");

  // A directory that cannot be prepared shows in the script's creation below.
  if (auto prepared = tools::EnsurePrivateDir(work_dir); !prepared.ok()) {
    logger.Debugf("prepare {}: {}", work_dir.string(), prepared.error());
  }
  auto password = base::Base64Decode(m.Password);
  if (!password.ok()) return Early(kCodeFailed, "密码解析失败", password.error().text());
  if (auto written = WritePassword(password_file, *password); !written.ok()) {
    return Early(kCodeFailed, "写入密码文件失败", written.error().text());
  }

  const std::string command = RsyncCommand(m.Bandwidth, m.RsyncUser, m.WebVip, m.RsyncModule,
                                           m.DirectoryPath, password_file.string());
  auto script = CreateScript(work_dir, *Deps.random);
  if (!script.ok()) return Early(kCodeFailed, "创建临时脚本失败", script.error().text());
  auto& [script_path, script_fd] = *script;
  if (auto w = utils::WriteAll(script_fd.get(), command + "\n"); !w.ok()) {
    return Early(kCodeFailed, "创建临时脚本失败", w.error().text());
  }
  auto root = checkExeUser("root");
  if (!root.ok()) return Early(kCodeHost, root.error().text());
  if (::fchown(script_fd.get(), root->uid, root->gid) != 0 ||
      ::fchmod(script_fd.get(), kScriptMode) != 0) {
    return Early(kCodeFailed, "创建临时脚本失败",
                 fmt::format("chown {}: {}", script_path.string(), base::ErrnoText(errno)));
  }
  script_fd.Reset();

  // A shutdown during the pause shows as a run that could not start.
  (void)Deps.clock->Sleep(ctx ? ctx : base::Context::Background(), kPause, "rsync pause");

  auto [limit, cancel] = TimeLimit(ctx, m.Timeout);
  tools::Cleanup end_limit([cancel = cancel] { cancel(); });
  utils::LaunchPlan plan;
  plan.program = "/bin/bash";
  plan.argv = {"/bin/bash", script_path.string()};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.env.emplace_back(*e);
  const auto start = SteadyClock::now();
  utils::LaunchOutcome run = Deps.runner->Launch(plan, limit);
  const std::int64_t runtime =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();

  MirrorAnswer a;
  a.data = types::Json::object();
  if (run.start_error) {
    logger.Errorf("rsync: {}", *run.start_error);
    a.code = kCodeFailed;
    a.content = run.start_error->text();
    a.data["returncode"] = kCodeFailed;
  } else {
    const std::int64_t status = ExitStatus(run);
    a.data["returncode"] = status;
    if (status == 127) {
      a.code = kCodeNotFound;
      a.content = run.err;
    } else if (status != 0) {
      a.code = status;
      a.content = run.err;
    }
  }
  a.data["runtime"] = runtime;
  a.data["stderr"] = std::move(run.err);
  a.data["stdout"] = std::move(run.out);
  return a;
}

base::Result<std::string> RepoMirror::handlerEvent(const base::ContextPtr& ctx,
                                                   const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  const log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  Decoded d = DecodeRepoMirror(record.Body);
  MirrorAnswer a;
  if (d.error) {
    logger.Errorf("解析JSON出错:{}", ForLog(*d.error));
    a.code = kCodeFailed;
    a.content = fmt::format("解析JSON出错:{}", d.error->text());
  } else {
    try {
      a = repoMirrors(ctx, logger, d.body);
    } catch (const std::exception& e) {
      // Out of memory for a huge listing, most likely; the clean-up has run.
      logger.Errorf("repo mirror: {}", e.what());
      a = Early(kCodeFailed, fmt::format("repo mirror: {}", e.what()));
    }
  }
  return tools::EncodeResult(Pool, record, REPOMIRROR, a.code, std::move(a.content),
                             std::move(a.data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<RepoMirror>(deps);
}

}  // namespace oska::event::repomirror
