#include "utils/run_as.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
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
#include "utils/child_watch.h"
#include "utils/run_record.h"

namespace oska::utils {
namespace {

// What the child reports through its error pipe when it cannot reach exec.
enum Stage : int { kSetpgid = 1, kStdio, kGroups, kGid, kUid, kChdir, kExec };

struct ChildError {
  int stage;
  int err;
};

// Closes every descriptor from `first` up, in the child, with system calls only. close_range
// is missing on older kernels and refused by some seccomp filters; then the descriptors open
// now are read from /proc/self/fd, and without /proc every number below the descriptor limit
// is closed. A library that opened a socket without close-on-exec (the broker connection)
// must not reach the program in any of these cases.
void CloseFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  const int dir = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir >= 0) {
    // Closing while reading changes the listing: read it again until a pass closes nothing.
    bool closed_some = true;
    bool failed = false;
    while (closed_some && !failed) {
      closed_some = false;
      ::lseek(dir, 0, SEEK_SET);
      alignas(8) char buf[4096];
      for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0) failed = true;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
          // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
          unsigned short reclen = 0;
          memcpy(&reclen, buf + off + 16, sizeof reclen);
          const char* name = buf + off + 19;
          off += reclen;
          int fd = 0;
          bool number = *name != '\0';
          for (const char* c = name; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9') {
              number = false;
              break;
            }
            fd = fd * 10 + (*c - '0');
          }
          if (!number || fd < first || fd == dir) continue;
          ::close(fd);
          closed_some = true;
        }
      }
    }
    ::close(dir);
    if (!failed) return;
  }
  struct rlimit limit {};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1U << 20)) {
    limit.rlim_cur = 1U << 20;
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < limit.rlim_cur; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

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
  CloseFrom(4);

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

  // Until the leader is reaped; its number stays reserved for the group until then.
  RunRecord record = plan.track ? RunRecord::Begin(pid) : RunRecord();
  // The time limit sits in `ctx`; the watch itself has no deadline of its own.
  ChildRun child = WatchChild(pid, std::move(out_r), std::move(err_r),
                              std::chrono::steady_clock::time_point::max(), ctx);
  outcome.out = std::move(child.out);
  outcome.err = std::move(child.err);
  outcome.exited = true;
  outcome.wait_status = child.wait_status;
  outcome.killed = child.killed;
  return outcome;
}

}  // namespace oska::utils
