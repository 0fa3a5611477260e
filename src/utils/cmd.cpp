#include "utils/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/posix.h"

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

// The eventfd a context's OnDone callback signals. Shared with the callback, because the
// callback may still be running on the cancelling thread when the command has ended.
struct WakeFd {
  base::UniqueFd fd;
};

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

// Appends what `fd` has now; at most a few reads so that a fast writer cannot keep the loop from
// seeing the deadline. Returns false at end of file or on an error (recorded in `io_error`).
bool ReadSome(base::UniqueFd& fd, std::string& into, std::optional<base::Error>& io_error,
              int max_reads) {
  constexpr size_t kChunk = 64 * 1024;
  for (int i = 0; i < max_reads; ++i) {
    size_t old = into.size();
    into.resize(old + kChunk);
    ssize_t n = ::read(fd.get(), into.data() + old, kChunk);
    if (n > 0) {
      into.resize(old + static_cast<size_t>(n));
      continue;
    }
    into.resize(old);
    if (n == 0) {
      fd.Reset();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (!io_error) io_error = base::Error("read output: " + base::ErrnoText(errno));
    fd.Reset();
    return false;
  }
  return true;
}

RawRun Run(std::string_view command, std::uint64_t timeout_seconds, const std::string* dir,
           const base::ContextPtr& ctx) {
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

  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);
  // A pidfd tells when the shell ends even while a background child still holds the pipes.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::shared_ptr<WakeFd> wake;
  base::Context::CallbackId wake_id = 0;
  if (ctx) {
    wake = std::make_shared<WakeFd>();
    wake->fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake->fd.valid()) {
      wake_id = ctx->OnDone([wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake->fd.get(), &one, sizeof one);
      });
    }
  }

  bool exited = false;
  bool stop = false;  // deadline passed or context ended: kill the group
  try {
    while (true) {
      if (!exited) {
        int status = 0;
        pid_t r = pidfd.valid() ? 0 : ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          exited = true;
          run.wait_status = status;
        }
      }
      if (exited) {
        // What the shell wrote is in the pipes now; a background child that keeps them open does
        // not hold the call up.
        if (out_r.valid()) ReadSome(out_r, run.out, run.io_error, 1024);
        if (err_r.valid()) ReadSome(err_r, run.err, run.io_error, 1024);
        break;
      }
      auto now = SteadyClock::now();
      if (now >= deadline) {
        run.timed_out = true;
        stop = true;
        break;
      }
      if (ctx && ctx->Done()) {
        run.cancelled = ctx->Err().value_or(base::CanceledError());
        stop = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      // Without a pidfd (old kernels) the exit is noticed by polling waitpid.
      if (!pidfd.valid() || (ctx && !wake_id)) left = std::min<long long>(left, 20);
      left = std::min<long long>(left, 60'000);

      pollfd fds[4];
      int n = 0;
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_r.valid()) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
      if (err_r.valid()) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
      if (pidfd.valid()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
      if (wake && wake->fd.valid()) fds[n++] = {wake->fd.get(), POLLIN, 0};
      int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
      if (ready < 0) {
        if (errno == EINTR) continue;
        if (!run.io_error) run.io_error = base::Error("poll: " + base::ErrnoText(errno));
        stop = true;
        break;
      }
      if (out_i >= 0 && fds[out_i].revents != 0) ReadSome(out_r, run.out, run.io_error, 16);
      if (err_i >= 0 && fds[err_i].revents != 0) ReadSome(err_r, run.err, run.io_error, 16);
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          run.wait_status = status;
        }
      }
    }
  } catch (const std::exception& e) {
    // Out of memory for the output, most likely: end the command rather than leave it behind.
    if (!run.io_error) run.io_error = base::Error(fmt::format("read output: {}", e.what()));
    stop = true;
  }

  if (stop && !exited) {
    // The group id stays reserved until the shell is reaped, so this cannot hit a stranger.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.wait_status = status;
  }
  if (ctx && wake_id != 0) ctx->RemoveOnDone(wake_id);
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

CmdResult RunCmdSysctlBest(std::string_view command, std::uint64_t timeout_seconds,
                           const std::vector<DialOption>& options) {
  CmdOptions opts;
  for (const auto& apply : options) {
    if (apply) apply(opts);
  }
  return Finish(Run(command, timeout_seconds, &opts.dir, opts.ctx), /*best=*/true);
}

}  // namespace oska::utils
