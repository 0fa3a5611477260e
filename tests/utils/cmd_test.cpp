/*
 * Tests RunCmdSysctl and RunCmdSysctlBest, which run a command line through bash under a limit in
 * seconds and return a CmdResult of standard output, standard error, exit code and an optional
 * error. The cases pin how exit statuses, signals, start failures, deadlines and context
 * cancellation show up in that result, and that the Best variant reports a non-zero exit or a
 * signal only in exit_code. Further tests check that a deadline kills the whole process group,
 * that both pipes are drained together, that no agent descriptor is inherited, and that ShellQuote
 * keeps any value one shell word.
 */
#include "utils/cmd.h"
#include "support/scoped.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace oska::utils {
namespace {

using oska::testing::TempDir;

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Gives an empty string when there is no error, so a success case can list "" as its expected
// error text.
std::string ErrorText(const CmdResult& r) { return r.error ? r.error->text() : ""; }

// True while `pid` is a live process (a zombie waiting for its reaper counts as gone).
bool Alive(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  // A process that has been reaped has no stat file, so a failed read counts as gone.
  if (!std::getline(stat, line)) return false;
  // The state letter sits two characters after the ')' that closes the command name, and the name
  // itself may contain ')', so the search runs from the end: in "42 (sleep) S 1 …" the character
  // at close + 2 is 'S'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunCmdSysctlTest, FourResults) {
  struct Case {
    const char* command;
    std::string out, err;
    int code;
    std::string error;
  };
  // A death by signal shows as exit code -1 with a "signal: …" error; the 127 case shows that the
  // runner starts /bin/bash and keeps the shell's own message on standard error.
  const Case cases[] = {
      {"exit 3", "", "", 3, "exit status 3"},
      {"printf 'a\\n b '; printf 'oops\\n' >&2", "a\n b ", "oops\n", 0, ""},
      {"echo partial; echo why >&2; exit 1", "partial\n", "why\n", 1, "exit status 1"},
      {"kill -9 $$", "", "", -1, "signal: killed"},
      {"kill -TERM $$", "", "", -1, "signal: terminated"},
      // Standard input is empty, not the agent's.
      {"cat", "", "", 0, ""},
      {"no-such-command-here", "", "/bin/bash: line 1: no-such-command-here: command not found\n",
       127, "exit status 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CmdResult r = RunCmdSysctl(c.command, 5);
    EXPECT_EQ(r.std_out, c.out);
    EXPECT_EQ(r.std_err, c.err);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(ErrorText(r), c.error);
  }
}

TEST(RunCmdSysctlTest, BestReportsFailureOnlyInTheExitCode) {
  struct Case {
    const char* command;
    std::optional<std::string> dir;
    std::string out;
    int code;
  };
  // Every case, including an exit status of 3 and a SIGKILL, must come back with no error at all.
  const Case cases[] = {
      {"exit 3", std::nullopt, "", 3},
      {"pwd", "/tmp", "/tmp\n", 0},
      {"kill -9 $$", std::nullopt, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<DialOption> options;
    // The option is added only when a directory is given, so the other cases run in the default
    // directory.
    if (c.dir) options.push_back(WithDir(*c.dir));
    CmdResult r = RunCmdSysctlBest(c.command, 5, options);
    EXPECT_EQ(r.std_out, c.out);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_FALSE(r.error.has_value()) << ErrorText(r);
  }
}

TEST(RunCmdSysctlTest, DefaultDirectoryIsTheAgents) {
  CmdResult r = RunCmdSysctlBest("pwd", 5);
  EXPECT_EQ(r.std_out, std::filesystem::current_path().string() + "\n");
}

TEST(RunCmdSysctlTest, MissingDirectoryIsAStartError) {
  TempDir dir;
  std::string missing = (dir.path() / "gone").string();
  CmdResult r = RunCmdSysctlBest("pwd", 5, {WithDir(missing)});
  // A start failure leaves exit_code at 0 and is reported as an error even by the Best variant.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ErrorText(r), "chdir " + missing + ": no such file or directory");
}

TEST(RunCmdSysctlTest, ZeroSecondsRunsNothing) {
  TempDir dir;
  auto marker = dir.path() / "ran";
  CmdResult r = RunCmdSysctl("touch " + ShellQuote(marker.string()), 0);
  EXPECT_EQ(ErrorText(r), kCmdTimeoutText);
  CmdResult best = RunCmdSysctlBest("touch " + ShellQuote(marker.string()), 0);
  EXPECT_EQ(ErrorText(best), kCmdTimeoutText);
  // The marker is never created, which shows that a limit of zero fails before the command starts,
  // not after it.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCmdSysctlTest, DeadlineEndsTheCommand) {
  auto start = steady_clock::now();
  CmdResult r = RunCmdSysctl("echo early; sleep 10", 1);
  auto took = steady_clock::now() - start;
  EXPECT_EQ(ErrorText(r), kCmdTimeoutText);
  EXPECT_EQ(r.std_out, "");  // output of a timed-out command is discarded
  EXPECT_EQ(r.exit_code, 0);
  // The 900 ms floor allows for clock granularity around the one-second limit; 8 s is far below
  // the 10 s sleep.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8s);
}

TEST(RunCmdSysctlTest, DeadlineKillsBackgroundChildren) {
  TempDir dir;
  auto pid_file = dir.path() / "sleeper.pid";
  auto start = steady_clock::now();
  CmdResult r =
      RunCmdSysctl(fmt::format("sleep 100 & echo $! > {}; wait", ShellQuote(pid_file.string())), 1);
  EXPECT_LT(steady_clock::now() - start, 8s);
  EXPECT_EQ(ErrorText(r), kCmdTimeoutText);
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The group was killed with SIGKILL before the call returned; only reaping may still be due.
  auto until = steady_clock::now() + 5s;
  while (Alive(sleeper) && steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(Alive(sleeper)) << "background sleep " << sleeper << " outlived the deadline";
  // Cleanup only, so a failing run does not leave a 100 s sleep behind.
  if (Alive(sleeper)) kill(sleeper, SIGKILL);
}

TEST(RunCmdSysctlTest, BackgroundChildHoldingTheOutputDoesNotHoldTheCall) {
  auto start = steady_clock::now();
  // The background sleep inherits standard output, yet the call returns once the shell exits; 10 s
  // is well under the sleep's 30 s.
  CmdResult r = RunCmdSysctl("sleep 30 & echo $!", 20);
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.ok()) << ErrorText(r);
  pid_t sleeper = std::atoi(r.std_out.c_str());
  ASSERT_GT(sleeper, 0);
  // Left running on purpose (daemons started by a command survive it); end it here.
  EXPECT_TRUE(Alive(sleeper));
  kill(sleeper, SIGKILL);
}

TEST(RunCmdSysctlTest, ContextEndsTheCommand) {
  // The context's 300 ms runs out long before the 30 s limit, so the deadline error must come from
  // the context.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto start = steady_clock::now();
  CmdResult r = RunCmdSysctl("sleep 10", 30, ctx);
  EXPECT_LT(steady_clock::now() - start, 8s);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(ErrorText(r), base::kDeadlineExceededText);

  auto [done, cancel_done] = base::Context::WithCancel(base::Context::Background());
  cancel_done();
  // A context that is already cancelled fails even a command that would exit 0, and even through
  // the Best variant.
  CmdResult best = RunCmdSysctlBest("exit 0", 5, {WithContext(done)});
  EXPECT_EQ(ErrorText(best), base::kCanceledText);
}

TEST(RunCmdSysctlTest, LargeOutputOnBothStreams) {
  // Both streams at once, each far beyond a pipe buffer: a runner that drains one stream before
  // the other deadlocks here.
  CmdResult r = RunCmdSysctl("seq 1 2800000 & head -c 20000000 /dev/zero >&2; wait", 60);
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  std::string expected;
  for (int i = 1; i <= 2800000; ++i) fmt::format_to(std::back_inserter(expected), "{}\n", i);
  EXPECT_EQ(r.std_out.size(), expected.size());
  // A plain boolean check keeps gtest from printing the multi-megabyte strings when they differ.
  EXPECT_TRUE(r.std_out == expected);
  EXPECT_EQ(r.std_err.size(), 20000000u);
  EXPECT_EQ(r.std_err.find_first_not_of('\0'), std::string::npos);
}

TEST(RunCmdSysctlTest, AgentDescriptorsAreNotInherited) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number of at least 3 shows the descriptor is not one of the standard three.
  ASSERT_GE(fd, 3);
  // Inside the command, $$ is the shell's own pid; the trailing `true` keeps the exit status 0
  // when `test` fails.
  CmdResult r = RunCmdSysctl(fmt::format("test -e /proc/$$/fd/{} && echo leaked; true", fd), 5);
  close(fd);
  EXPECT_EQ(r.std_out, "");
  EXPECT_TRUE(r.ok()) << ErrorText(r);
}

TEST(RunCmdSysctlTest, RunsInAProcessGroupOfItsOwn) {
  // Field 5 of /proc/<pid>/stat is the process group id, read here for the shell itself.
  CmdResult r = RunCmdSysctl("cut -d' ' -f5 /proc/$$/stat", 5);
  ASSERT_TRUE(r.ok()) << ErrorText(r) << r.std_err;
  EXPECT_NE(std::atoi(r.std_out.c_str()), getpgrp());
}

TEST(ShellQuoteTest, EveryValueStaysOneWord) {
  TempDir dir;
  const std::string values[] = {
      "",  "plain", "it's", "a b\tc", "$(touch injected)",          "`touch injected`", "-n", "\n",
      "*", "'",     "\\",   "$HOME",  "a'; touch injected; echo '",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // `printf '%s|'` prints a bar after each argument, so exactly one bar after v means the value
    // stayed one word; the run happens in dir, where any executed `touch injected` would leave a
    // file.
    CmdResult r = RunCmdSysctlBest("printf '%s|' " + ShellQuote(v), 5, {WithDir(dir.path())});
    EXPECT_EQ(r.std_out, v + "|");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "injected"));
}

TEST(ShellQuoteTest, NulByteIsRefused) {
  // The length argument keeps the embedded NUL, which a C-string literal alone would end at.
  CmdResult r = RunCmdSysctl(std::string("echo a\0b", 8), 5);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.std_out, "");
}

}  // namespace
}  // namespace oska::utils
