#include "msg/event/script/run_as.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "base/posix.h"

namespace oska::event::script {
namespace {

// Shared with the context callback, which may still run on the cancelling thread after the
// launch has returned.
struct Wake {
  base::UniqueFd fd;
};

// What the child reports through its error pipe when it cannot reach exec.
enum Stage : int { kSetpgid = 1, kStdio, kGroups, kGid, kUid, kChdir, kExec };

struct ChildError {
  int stage;
  int err;
};

// Between fork and exec only async-signal-safe calls: raw system calls for the identity change,
// because the libc wrappers coordinate with other threads that do not exist in the child.
[[noreturn]] void Child(const LaunchPlan& plan, char* const* argv, char* const* envp,
                        const gid_t* groups, size_t ngroups, int devnull, int out_w, int err_w,
                        int report) {
  auto fail = [&report](int stage) {
    ChildError e{stage, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setpgid(0, 0) != 0) fail(kSetpgid);
  if (::dup2(devnull, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(kStdio);
  // The report pipe goes to descriptor 3 (closed by exec); nothing else of the agent survives.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) fail(kStdio);
    report = 3;
  }
  ::syscall(SYS_close_range, 4U, ~0U, 0U);

  if (plan.user) {
    if (::syscall(SYS_setgroups, ngroups, groups) != 0) fail(kGroups);
    gid_t g = plan.user->gid;
    uid_t u = plan.user->uid;
    if (::syscall(SYS_setresgid, g, g, g) != 0) fail(kGid);
    if (::syscall(SYS_setresuid, u, u, u) != 0) fail(kUid);
  }
  if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) fail(kChdir);
  ::execve(plan.program.c_str(), argv, envp);
  fail(kExec);
  ::_exit(127);  // not reached
}

std::string StartErrorText(const LaunchPlan& plan, const ChildError& e) {
  switch (e.stage) {
    case kGroups:
      return "setgroups: " + base::ErrnoText(e.err);
    case kGid:
      return "setgid: " + base::ErrnoText(e.err);
    case kUid:
      return "setuid: " + base::ErrnoText(e.err);
    case kChdir:
      return fmt::format("chdir {}: {}", plan.dir, base::ErrnoText(e.err));
    case kExec:
      return fmt::format("fork/exec {}: {}", plan.program, base::ErrnoText(e.err));
    default:
      return "start process: " + base::ErrnoText(e.err);
  }
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Appends what `fd` has now; false at end of file or on an error.
bool ReadSome(base::UniqueFd& fd, std::string& into, int max_reads) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.Reset();
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<gid_t>> GroupsOf(const std::string& user, gid_t gid) {
  int n = 64;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<size_t>(n));
    int want = n;
    if (::getgrouplist(user.c_str(), gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<size_t>(want));
      return groups;
    }
    n = std::max(want, n * 2);
  }
  return base::Error("getgrouplist " + user + ": too many groups");
}

LaunchOutcome Launch(const LaunchPlan& plan, const base::ContextPtr& ctx) {
  LaunchOutcome outcome;
  if (ctx && ctx->Done()) {
    outcome.start_error = ctx->Err().value_or(base::CanceledError());
    return outcome;
  }
  if (HasNul(plan.program) || HasNul(plan.dir) ||
      std::any_of(plan.argv.begin(), plan.argv.end(), HasNul) ||
      std::any_of(plan.env.begin(), plan.env.end(), HasNul)) {
    outcome.start_error = base::Error(fmt::format(
        "fork/exec {}: an argument or environment entry holds a NUL byte", plan.program));
    return outcome;
  }

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<std::string> argv_store = plan.argv;
  std::vector<std::string> env_store = plan.env;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> groups = plan.user ? plan.user->groups : std::vector<gid_t>{};

  auto sys_error = [&](const char* what) {
    outcome.start_error = base::Error(fmt::format("{}: {}", what, base::ErrnoText(errno)));
    return outcome;
  };
  base::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return sys_error("open /dev/null");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sys_error("pipe");
  base::UniqueFd out_r(p[0]), out_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return sys_error("pipe");
  base::UniqueFd err_r(p[0]), err_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return sys_error("pipe");
  base::UniqueFd report_r(p[0]), report_w(p[1]);

  // No signal handler of the agent may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    Child(plan, argv.data(), envp.data(), groups.data(), groups.size(), devnull.get(), out_w.get(),
          err_w.get(), report_w.get());
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  out_w.Reset();
  err_w.Reset();
  report_w.Reset();
  if (pid < 0) {
    errno = fork_errno;
    return sys_error("fork");
  }

  // exec closes the report pipe; anything read from it is why the child never got there.
  ChildError child_error{};
  ssize_t got;
  do {
    got = ::read(report_r.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.start_error = base::Error(StartErrorText(plan, child_error));
    return outcome;
  }

  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);
  // A pidfd tells when the program ends even while a background child still holds the pipes.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::shared_ptr<Wake> wake;
  base::Context::CallbackId wake_id = 0;
  if (ctx) {
    wake = std::make_shared<Wake>();
    wake->fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake->fd.valid()) {
      wake_id = ctx->OnDone([wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake->fd.get(), &one, sizeof one);
      });
    }
  }

  bool stop = false;
  try {
    while (true) {
      if (!pidfd.valid()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          outcome.exited = true;
          outcome.wait_status = status;
        }
      }
      if (outcome.exited) {
        // What the program wrote is in the pipes now; a background child that keeps them open
        // does not hold the answer up.
        if (out_r.valid()) ReadSome(out_r, outcome.out, 1024);
        if (err_r.valid()) ReadSome(err_r, outcome.err, 1024);
        break;
      }
      if (ctx && ctx->Done()) {
        stop = true;
        break;
      }
      // Without a pidfd or a wake-up descriptor the loop falls back to polling.
      int wait_ms = (!pidfd.valid() || (ctx && wake_id == 0)) ? 20 : 60'000;
      pollfd fds[4];
      int n = 0, out_i = -1, err_i = -1, pid_i = -1;
      if (out_r.valid()) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
      if (err_r.valid()) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
      if (pidfd.valid()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
      if (wake && wake->fd.valid()) fds[n++] = {wake->fd.get(), POLLIN, 0};
      int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        stop = true;
        break;
      }
      if (out_i >= 0 && fds[out_i].revents != 0) ReadSome(out_r, outcome.out, 16);
      if (err_i >= 0 && fds[err_i].revents != 0) ReadSome(err_r, outcome.err, 16);
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          outcome.exited = true;
          outcome.wait_status = status;
        }
      }
    }
  } catch (const std::exception&) {
    // Out of memory for the output: end the program rather than leave it behind.
    stop = true;
  }

  if (stop && !outcome.exited) {
    // The group id stays reserved until the leader is reaped, so this cannot hit a stranger.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.killed = true;
    outcome.exited = true;
    outcome.wait_status = status;
  }
  if (ctx && wake_id != 0) ctx->RemoveOnDone(wake_id);
  return outcome;
}

}  // namespace oska::event::script
