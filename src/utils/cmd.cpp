#include "utils/cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/posix.h"
#include "utils/child_watch.h"
#include "utils/run_record.h"

extern char** environ;

namespace oska::utils {

base::Error CmdTimeoutError() { return base::Error(std::string(kCmdTimeoutText)); }

DialOption WithDir(std::string dir) {
  return [dir = std::move(dir)](CmdOptions& o) { o.dir = dir; };
}

DialOption WithContext(base::ContextPtr ctx) {
  return [ctx = std::move(ctx)](CmdOptions& o) { o.ctx = ctx; };
}

std::string ShellQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string SignalText(int sig, bool core) {
  const char* descr = sigdescr_np(sig);
  std::string s = descr != nullptr ? descr : fmt::format("signal {}", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  s = "signal: " + s;
  if (core) s += " (core dumped)";
  return s;
}

// Everything one run produced before it is turned into the four results.
struct RawRun {
  std::string out;
  std::string err;
  std::optional<base::Error> start_error;
  std::optional<base::Error> io_error;
  bool timed_out = false;
  std::optional<base::Error> cancelled;
  int wait_status = 0;
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

RawRun Run(std::string_view command, std::uint64_t timeout_seconds, const std::string* dir,
           const base::ContextPtr& ctx, bool track = false) {
  RawRun run;
  if (timeout_seconds == 0) {
    run.timed_out = true;
    return run;
  }
  if (command.find('\0') != std::string_view::npos) {
    run.start_error = base::Error("fork/exec /bin/bash: command text holds a NUL byte");
    return run;
  }
  if (ctx && ctx->Done()) {
    run.cancelled = ctx->Err().value_or(base::CanceledError());
    return run;
  }
  // Ten years is as good as forever and keeps the time point arithmetic from overflowing.
  constexpr std::uint64_t kMaxSeconds = 10ULL * 365 * 24 * 3600;
  const auto deadline =
      SteadyClock::now() + std::chrono::seconds(std::min(timeout_seconds, kMaxSeconds));

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.start_error = base::Error("pipe: " + base::ErrnoText(errno));
    return run;
  }
  base::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.start_error = base::Error("pipe: " + base::ErrnoText(errno));
    return run;
  }
  base::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnAttrs spawn;
  posix_spawn_file_actions_addopen(spawn.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(spawn.actions(), out_w.get(), 1);
  posix_spawn_file_actions_adddup2(spawn.actions(), err_w.get(), 2);
  // Descriptors some library opened without close-on-exec must not leak into host commands.
  posix_spawn_file_actions_addclosefrom_np(spawn.actions(), 3);
  if (dir != nullptr) posix_spawn_file_actions_addchdir_np(spawn.actions(), dir->c_str());

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(spawn.attr(), &empty);
  posix_spawnattr_setsigdefault(spawn.attr(), &defaults);
  posix_spawnattr_setpgroup(spawn.attr(), 0);
  posix_spawnattr_setflags(spawn.attr(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string command_text(command);
  char arg0[] = "/bin/bash";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, command_text.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/bash", spawn.actions(), spawn.attr(), argv, environ);
  out_w.Reset();
  err_w.Reset();
  if (rc != 0) {
    if (SteadyClock::now() >= deadline) {
      run.timed_out = true;
    } else if (dir != nullptr && (rc == ENOENT || rc == ENOTDIR || rc == EACCES) &&
               ::access(dir->c_str(), X_OK) != 0) {
      run.start_error = base::Error(fmt::format("chdir {}: {}", *dir, base::ErrnoText(rc)));
    } else {
      run.start_error = base::Error("fork/exec /bin/bash: " + base::ErrnoText(rc));
    }
    return run;
  }

  // Until the shell is reaped; its number stays reserved for the group until then.
  RunRecord record = track ? RunRecord::Begin(pid) : RunRecord();
  ChildRun child = WatchChild(pid, std::move(out_r), std::move(err_r), deadline, ctx);
  run.out = std::move(child.out);
  run.err = std::move(child.err);
  run.wait_status = child.wait_status;
  run.timed_out = child.timed_out;
  run.cancelled = std::move(child.cancelled);
  run.io_error = std::move(child.io_error);
  return run;
}

CmdResult Finish(RawRun run, bool best) {
  CmdResult r;
  if (run.timed_out) {
    r.error = CmdTimeoutError();
    return r;
  }
  if (run.start_error) {
    r.error = std::move(run.start_error);
    return r;
  }
  if (run.cancelled) {
    r.exit_code = -1;
    r.error = std::move(run.cancelled);
    return r;
  }
  r.std_out = std::move(run.out);
  r.std_err = std::move(run.err);
  int st = run.wait_status;
  if (WIFEXITED(st)) {
    r.exit_code = WEXITSTATUS(st);
    if (r.exit_code != 0 && !best)
      r.error = base::Error(fmt::format("exit status {}", r.exit_code));
  } else if (WIFSIGNALED(st)) {
    r.exit_code = -1;
    if (!best) r.error = base::Error(SignalText(WTERMSIG(st), WCOREDUMP(st)));
  }
  if (!r.error && run.io_error && !best) r.error = std::move(run.io_error);
  return r;
}

}  // namespace

CmdResult RunCmdSysctl(std::string_view command, std::uint64_t timeout_seconds,
                       const base::ContextPtr& ctx) {
  return Finish(Run(command, timeout_seconds, nullptr, ctx), /*best=*/false);
}

CmdResult RunTrackedCmdSysctl(std::string_view command, std::uint64_t timeout_seconds,
                              const base::ContextPtr& ctx) {
  return Finish(Run(command, timeout_seconds, nullptr, ctx, /*track=*/true), /*best=*/false);
}

CmdResult RunCmdSysctlBest(std::string_view command, std::uint64_t timeout_seconds,
                           const std::vector<DialOption>& options) {
  CmdOptions opts;
  for (const auto& apply : options) {
    if (apply) apply(opts);
  }
  return Finish(Run(command, timeout_seconds, &opts.dir, opts.ctx), /*best=*/true);
}

}  // namespace oska::utils
