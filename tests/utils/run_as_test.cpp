// The launcher of scripts: what a program started as another user inherits from the agent.
#include "utils/run_as.h"
#include "support/scoped.h"
#include "utils/cmd.h"
#include "utils/run_record.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace oska::utils {
namespace {

// Makes close_range fail with ENOSYS in this process and its children, as an older kernel or a
// container's seccomp profile does.
bool RefuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs `fn` in a forked copy of this process and returns what it wrote to the pipe it is given.
template <class Fn>
std::string InChild(Fn fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = fn();
    [[maybe_unused]] ssize_t n = ::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(LaunchTest, ChildrenHoldOnlyTheirStandardDescriptorsAlsoWithoutCloseRange) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "close_range refused" : "close_range available");
    std::string listing = InChild([&]() -> std::string {
      if (refused) {
        if (!RefuseCloseRange()) return "seccomp not installed";
        if (::syscall(SYS_close_range, 3U, 3U, 0U) == 0 || errno != ENOSYS) {
          return "close_range still works";
        }
      }
      // Descriptors of the agent opened without close-on-exec, as a library opens its socket.
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
      if (::open("/dev/null", O_RDONLY) < 0) return "open failed";
      if (::dup2(sv[0], 900) < 0) return "dup2 failed";
      LaunchPlan plan;
      plan.program = "/bin/bash";
      // No pipeline: bash holds a pipeline's pipes itself while its members run.
      plan.argv = {"bash", "-c", "ls /proc/$$/fd; true"};
      plan.user = Credentials{nobody->pw_uid, nobody->pw_gid, {nobody->pw_gid}};
      plan.dir = "/";
      LaunchOutcome out = Launch(plan, nullptr);
      if (out.start_error) return "start: " + out.start_error->text();
      // The shell runner starts its commands another way; the same holds for them.
      CmdResult shell = RunCmdSysctl("ls /proc/$$/fd; true", 10);
      return out.out + out.err + "| " + shell.std_out + shell.std_err;
    });
    EXPECT_EQ(listing, "0\n1\n2\n| 0\n1\n2\n");
  }
}

// True while `pid` runs (a zombie counts as gone).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return !Alive(pid);
}

TEST(LaunchTest, HelpersOfALeaderThatEndsStayAndTheTimeLimitEndsThemAll) {
  LaunchPlan plan;
  plan.program = "/bin/bash";
  // The helper's descriptors go elsewhere, so that only the leader's end is awaited.
  plan.argv = {"bash", "-c", "sleep 37 >/dev/null 2>&1 & echo $!"};
  const auto start = std::chrono::steady_clock::now();
  LaunchOutcome ended = Launch(plan, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(ended.start_error);
  const pid_t helper = std::atoi(ended.out.c_str());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Alive(helper)) << "a helper left by a leader that ended was killed";
  ::kill(helper, SIGKILL);

  plan.argv = {"bash", "-c", "sleep 37 & echo $!; wait"};
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  LaunchOutcome limited = Launch(plan, ctx);
  EXPECT_TRUE(limited.killed);
  const pid_t overran = std::atoi(limited.out.c_str());
  ASSERT_GT(overran, 0);
  EXPECT_TRUE(GoneWithin(overran, std::chrono::seconds(10)));
  if (Alive(overran)) ::kill(overran, SIGKILL);
}

TEST(RunRecordTest, ALeftoverGroupIsKilledButNeverAStrangerUnderItsNumber) {
  oska::testing::TempDir dir;
  const auto records = dir.path() / "run";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::setpgid(pid, pid);
  std::string recorded;
  {
    RunRecord record = RunRecord::Begin(pid, records);
    recorded = oska::testing::ReadFile(records / std::to_string(pid));
  }
  ASSERT_FALSE(recorded.empty());
  EXPECT_FALSE(std::filesystem::exists(records / std::to_string(pid)));

  // The same number with another start time is some later process: left alone.
  const std::string boot = recorded.substr(0, recorded.find(' '));
  std::ofstream(records / std::to_string(pid)) << boot << " 1\n";
  EXPECT_TRUE(EndLeftoverRuns(records).empty());
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(std::filesystem::is_empty(records));

  // The record a crash left behind: the group is ended.
  std::ofstream(records / std::to_string(pid)) << recorded;
  EXPECT_EQ(EndLeftoverRuns(records), std::vector<pid_t>{pid});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(records));
}

TEST(RunRecordTest, OnlyScriptFilesAreRemovedAsStale) {
  oska::testing::TempDir dir;
  for (const char* name : {"123.sh", "9.sh", "abc.sh", "123.conf", ".sh", "12a.sh"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  EXPECT_EQ(RemoveStaleScripts(dir.path()), 2);
  for (const char* kept : {"abc.sh", "123.conf", ".sh", "12a.sh"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / kept)) << kept;
  }
}

}  // namespace
}  // namespace oska::utils
