// The child-process roles: in process through a recording command runner (command lines,
// time-outs, exit codes, log lines), and as real child processes started under a role name
// with stand-in commands on PATH and a private install root.
#include "process/roles.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/paths.h"
#include "process/launch.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "utils/cmd.h"

// RunChild reads this to copy the test's own environment into each child's.
extern char** environ;

namespace oska::process {
namespace {

using oska::testing::ScopedEnv;
using oska::testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates the missing parent directories first and truncates any existing file, so a rerun
// replaces agent.yaml instead of appending to it.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Splits on newlines without yielding a trailing empty entry: "a\nb\n" gives {"a", "b"}, which is
// what the command-log comparisons expect.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using testing::FakeRunner;

// The shape a timed-out command comes back in: empty output, code 0 and the runner's time-out
// error, all four of which the update role logs.
utils::CmdResult Timeout() { return {"", "", 0, utils::CmdTimeoutError()}; }
// A nonzero exit whose error text matches the real runner's "exit status N".
utils::CmdResult ExitStatus(int code) {
  return {"", "bad", code, base::Error(fmt::format("exit status {}", code))};
}

// Bundles a log capture, a fake runner and the system clock into a RoleEnv, so that RunRole
// executes a role in this process without spawning anything. Messages keeps only one level's
// entries, in log order.
struct InProcess {
  testing::LogCapture logs;
  // The roles' tests rely on commands they do not answer succeeding.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(FakeRunner::kPermissive);
  RoleEnv Env() { return RoleEnv{logs.logger(), runner, &base::SystemClock()}; }
  std::vector<std::string> Messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : logs.Entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
};

// The update role shell-quotes the package path and runs three commands in order: install,
// daemon-reload, restart. It stops after the first one that fails and then returns 1.
TEST(UpdateRoleTest, QuotesThePackageAndStopsAtTheFirstFailure) {
  TempDir home;
  ScopedEnv env("OSKA_AGENT_HOME", home.path().string());
  const std::string package = "/var/tmp/oska agent's.rpm";
  const std::string update_line =
      "OSKA_AGENT_UPDATE_ROLE=1 yum update -y '/var/tmp/oska agent'\\''s.rpm'  "
      "--disablerepo=\"*\" > '" +
      (home.path() / "var/log/update.log").string() + "' 2>&1;";
  const std::string reload = "systemctl daemon-reload";
  const std::string restart = "systemctl restart oska-agent";

  struct Case {
    std::string name;
    std::map<std::string, utils::CmdResult> answers;
    std::vector<std::string> commands;
    int code;
    std::vector<std::string> errors;
  };
  // Each failure case lists commands only up to the failing one, and logs exactly one error line
  // holding that command's error text.
  const std::vector<Case> cases = {
      {"all succeed", {}, {update_line, reload, restart}, 0, {}},
      {"update times out", {{update_line, Timeout()}}, {update_line}, 1, {"执行任务超时"}},
      {"reload fails", {{reload, ExitStatus(1)}}, {update_line, reload}, 1, {"exit status 1"}},
      {"restart fails",
       {{restart, ExitStatus(5)}},
       {update_line, reload, restart},
       1,
       {"exit status 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcess p;
    for (const auto& [command, answer] : c.answers) p.runner->Answer(command, answer);
    EXPECT_EQ(RunRole(kAgentUpdate, {package}, p.Env()), c.code);
    EXPECT_EQ(p.runner->Commands(), c.commands);
    // Each of the update role's commands gets a 300-second time-out, whatever the outcome.
    for (const auto& call : p.runner->Calls()) EXPECT_EQ(call.timeout, 300);
    EXPECT_EQ(p.Messages(log::Level::kError), c.errors);
    auto debug = p.Messages(log::Level::kDebug);
    // The first two debug lines are the pid line and the package line. After them comes at least
    // one "stdout: ..." line per command run.
    ASSERT_GE(debug.size(), 2u + c.commands.size());
    EXPECT_EQ(debug[0].rfind("Agent Update childProcess, pid:", 0), 0u);
    EXPECT_EQ(debug[1], "agentFile:" + package);
    EXPECT_EQ(debug[2].rfind("stdout: ", 0), 0u) << debug[2];
  }
  // The four results of a command that timed out, with the runner's own error text.
  InProcess p;
  // A timed-out update is still logged with all four fields, with the code left at 0.
  p.runner->Answer(update_line, Timeout());
  RunRole(kAgentUpdate, {package}, p.Env());
  EXPECT_THAT(p.Messages(log::Level::kDebug),
              ::testing::Contains("stdout: , stderr: , code: 0, syserr: 执行任务超时"));
}

// Only an absolute package path is accepted. A missing argument, a flag-like word and a relative
// name are each refused before any command runs, with a single error line.
TEST(UpdateRoleTest, RefusesAPackagePathThatIsNotAbsolute) {
  for (const std::string arg : {"", "--eval=x.rpm", "pkg.rpm"}) {
    SCOPED_TRACE(arg);
    InProcess p;
    std::vector<std::string> args;
    // The empty string stands for calling the role with no argument at all.
    if (!arg.empty()) args.push_back(arg);
    EXPECT_EQ(RunRole(kAgentUpdate, args, p.Env()), 1);
    EXPECT_TRUE(p.runner->Calls().empty());
    EXPECT_EQ(p.Messages(log::Level::kError).size(), 1u);
  }
}

// The restart role ignores its arguments, runs one command with a 30-second time-out and returns 0
// even when that command fails. The switch role first sleeps on its injected clock.
TEST(RestartAndSwitchRolesTest, CommandsTimeoutsAndExitCodes) {
  {
    InProcess p;
    EXPECT_EQ(RunRole(kAgentRestart, {"ignored", "--flag"}, p.Env()), 0);
    auto calls = p.runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "systemctl restart oska-agent");
    EXPECT_EQ(calls[0].timeout, 30);
    auto debug = p.Messages(log::Level::kDebug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], fmt::format("Agent Restart childProcess, pid:{}", ::getpid()));
    // On success the pid line is logged twice, and the two entries are identical.
    EXPECT_EQ(debug[1], debug[0]);
  }
  {
    InProcess p;
    p.runner->Answer("systemctl restart oska-agent", ExitStatus(3));
    // A failed restart still ends with 0; the error goes to the error level and only one debug
    // line remains.
    EXPECT_EQ(RunRole(kAgentRestart, {}, p.Env()), 0);
    EXPECT_THAT(p.Messages(log::Level::kError), ElementsAre("exit status 3"));
    EXPECT_EQ(p.Messages(log::Level::kDebug).size(), 1u);
  }
  {
    // The switch pauses 15 s on its clock before it stops the service.
    InProcess p;
    // The role runs on its own thread because it blocks in the fake clock's sleep until the test
    // advances time.
    base::FakeClock clock;
    RoleEnv env = p.Env();
    env.clock = &clock;
    int code = -1;
    std::thread role([&] { code = RunRole(kOsToolsSwitch, {}, env); });
    // Advancing only once the role is asleep makes the 14 s and 1 s steps count against its wait.
    // After 14 s nothing has run; the last second releases it.
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
    clock.Advance(14s);
    EXPECT_TRUE(p.runner->Calls().empty());
    clock.Advance(1s);
    role.join();
    EXPECT_EQ(code, 0);
    auto calls = p.runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "sleep15; systemctl stop oska-agent");
    EXPECT_EQ(calls[0].timeout, 30);
    EXPECT_THAT(p.Messages(log::Level::kDebug),
                ElementsAre(fmt::format("OsTool Switch childProcess, pid:{}", ::getpid())));
  }
}

// An exception thrown by the runner is caught inside the role and logged once under the "panic
// during submitTask recover:" prefix. The role then returns its usual result: 1 for update, 0 for
// restart and uninstall.
TEST(RolesTest, AFailureInsideARoleIsLoggedAndEndsIt) {
  for (auto [role, code] : std::vector<std::pair<std::string_view, int>>{
           {kAgentUpdate, 1}, {kAgentRestart, 0}, {kAgentUninstall, 0}}) {
    SCOPED_TRACE(role);
    InProcess p;
    p.runner->AnswerOthers(
        [](const FakeRunner::Call&) -> utils::CmdResult { throw std::runtime_error("boom"); });
    // The absolute path lets the update role get past its argument check and reach the runner.
    EXPECT_EQ(RunRole(role, {"/p.rpm"}, p.Env()), code);
    auto errors = p.logs.WithPrefix("panic during submitTask recover:boom,stackTrace:");
    EXPECT_EQ(errors.size(), 1u);
  }
}

// A role runs only when argv[0] is exactly a role name. A path, a case variant, an empty word, or
// a role name given in argv[1] each yield nullopt with no commands, which tells main to start
// normally. A bare role name yields the role's exit code, and later arguments such as --help are
// ignored.
TEST(RolesTest, RegisterAgentProcessRunsOnlyRoleNames) {
  TempDir home;  // no agent.yaml: the roles fall back to the default logger
  ScopedEnv env("OSKA_AGENT_HOME", home.path().string());
  // Relies on commands it does not answer succeeding.
  auto runner = std::make_shared<FakeRunner>(FakeRunner::kPermissive);
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> code;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/oska-agent"}, std::nullopt, {}},
      {{"oska-agent", "agentRestart"}, std::nullopt, {}},
      {{"agentrestart"}, std::nullopt, {}},
      {{""}, std::nullopt, {}},
      {{"/some/dir/agentRestart"}, std::nullopt, {}},
      {{"agentRestart", "start", "--help"}, 0, {"systemctl restart oska-agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    runner->Clear();
    // words owns the strings, so the char pointers in argv stay valid for the call. argv ends with
    // a null pointer, as a real main's does.
    std::vector<std::string> words = c.argv;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EXPECT_EQ(RegisterAgentProcess(static_cast<int>(words.size()), argv.data(), runner), c.code);
    EXPECT_EQ(runner->Commands(), c.commands);
  }
  // An empty argument vector with a null pointer is also treated as a normal start.
  EXPECT_EQ(RegisterAgentProcess(0, nullptr, runner), std::nullopt);
}

// ---- Real child processes -------------------------------------------------------------

struct ChildResult {
  // Stays -1 when the spawn fails, the child dies by a signal or it overruns the deadline.
  int code = -1;
  std::string out;
};

// Runs `program` with the argument list `argv` (argv[0] included) and `extra_env` on top of
// this process's environment; standard output and error go to a file that is read back.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& extra_env, const fs::path& out) {
  // The child gets the parent's variables minus those named in extra_env, followed by extra_env's
  // own entries, so each overridden name appears once.
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string word = *e;
    // The part before the first '=' is the name: "PATH=/bin" gives "PATH".
    if (!extra_env.count(word.substr(0, word.find('=')))) env_words.push_back(word);
  }
  for (const auto& [k, v] : extra_env) env_words.push_back(k + "=" + v);
  // Mutable copies are needed because posix_spawn takes char*, and they must outlive the call.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_words) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is opened on the file, truncated, and standard error is duplicated
  // onto it, so both streams land in one file in the order written.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ChildResult result;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // On a spawn failure the child never ran, so an empty result with code -1 is returned.
  if (rc != 0) return result;
  // Bounded: the helper's commands all finish within seconds; a hang fails the test.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  // Polling with WNOHANG instead of blocking lets a hung child be killed after 60 s; it is then
  // reaped so no zombie is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child did not end: " << argv[0];
      return result;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The exit status is read only for a normal exit; a signal death leaves -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = oska::testing::ReadFile(out);
  return result;
}

// A private install root with agent.yaml (debug level), the fakes on PATH and a command log.
class ChildFixture : public ::testing::Test {
 protected:
  // env_ points OSKA_AGENT_HOME at a private home and OSKA_FAKE_LOG at the command log that
  // Commands reads back. It also puts the fakes first on PATH, so the roles' yum and systemctl
  // resolve to them.
  void SetUp() override {
    home_ = dir_.path() / "home";
    WriteFile(home_ / "etc/agent.yaml",
              "base:\n  agent_uuid: u-1\n  client_ip: 10.0.0.1\n  server_ip: 127.0.0.1:8443\n"
              "mqtt:\n  mqtt_host: 127.0.0.1\n  mqtt_port: \"1883\"\n"
              "log:\n  log_level: 5\ndb:\n  path: /opt/oska-agent/var/db\n");
    env_ = {{"OSKA_AGENT_HOME", home_.string()},
            {"OSKA_FAKE_LOG", (dir_.path() / "commands.log").string()},
            {"PATH", std::string(OSKA_FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  }
  std::vector<std::string> Commands() const {
    return Lines(oska::testing::ReadFile(dir_.path() / "commands.log"));
  }
  // Each role writes its log under var/log/logs in the private home, for example
  // restart/restart.log.
  std::string RoleLog(const std::string& relative) const {
    return oska::testing::ReadFile(home_ / "var/log/logs" / relative);
  }
  // argv[0] is passed apart from the program path, so role_main can be started under a role name.
  ChildResult Run(const std::vector<std::string>& argv) {
    return RunChild(OSKA_ROLE_MAIN, argv, env_, dir_.path() / "out.txt");
  }

  TempDir dir_;
  fs::path home_;
  std::map<std::string, std::string> env_;
};

// With argv[0] set to a role name, the role runs and main's normal start never happens. The
// trailing words are never parsed, so an unknown flag does no harm.
TEST_F(ChildFixture, RestartRoleNeverReachesTheCommandLine) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"agentRestart"},
        std::vector<std::string>{"agentRestart", "start", "--no-such-flag"}}) {
    SCOPED_TRACE(argv.size());
    // Removing the log makes each pass see only the commands it caused.
    fs::remove(dir_.path() / "commands.log");
    ChildResult r = Run(argv);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("normal start")));
    EXPECT_THAT(Commands(), ElementsAre("systemctl restart oska-agent"));
  }
  std::string log = RoleLog("restart/restart.log");
  EXPECT_THAT(log, HasSubstr("Agent Restart childProcess, pid:"));

  // A failing restart is logged in the role's file and still ends with 0.
  env_["OSKA_FAKE_SYSTEMCTL_EXIT"] = "4";
  ChildResult r = Run({"agentRestart"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(RoleLog("restart/restart.log"), HasSubstr("exit status 4"));
}

TEST_F(ChildFixture, NormalStartRunsNoRole) {
  // argv[0] here is the program path, so the role name in argv[1] is not taken as a role and main
  // returns its own 42.
  ChildResult r = Run({OSKA_ROLE_MAIN, "agentRestart"});
  EXPECT_EQ(r.code, 42);
  EXPECT_THAT(r.out, HasSubstr("normal start with 1 arguments"));
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ChildFixture, UpdateRoleInstallsReloadsAndRestarts) {
  env_["OSKA_FAKE_YUM_OUT"] = "Complete!";
  ChildResult r = Run({"agentUpdate", "/var/tmp/agent 2.rpm"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The fake records the words it received after the shell removed the quoting, which is why the
  // space inside the path appears bare.
  EXPECT_THAT(Commands(), ElementsAre("yum update -y /var/tmp/agent 2.rpm --disablerepo=*",
                                      "systemctl daemon-reload", "systemctl restart oska-agent"));
  EXPECT_EQ(oska::testing::ReadFile(home_ / "var/log/update.log"), "Complete!\n");
  EXPECT_THAT(RoleLog("update/update.log"), HasSubstr("agentFile:/var/tmp/agent 2.rpm"));

  fs::remove(dir_.path() / "commands.log");
  // When yum fails, the role stops after the first command and ends with 1.
  env_["OSKA_FAKE_YUM_EXIT"] = "1";
  r = Run({"agentUpdate", "/var/tmp/agent 2.rpm"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Commands().size(), 1u);
}

// The monitoring plug-in's script lives at a fixed absolute path, so these runs happen in a
// private mount namespace with a tmpfs over /opt that holds a stand-in for it.
TEST_F(ChildFixture, UninstallRunsThePluginScriptOnlyForArgumentOne) {
  const std::string fake = std::string(OSKA_FAKES_DIR) + "/fake-command";
  fs::create_directories(home_ / "usr/bin");
  fs::copy_file(fake, home_ / "usr/bin/uninstall.sh");
  struct Case {
    std::string arg;
    std::string plugin_exit;
    std::vector<std::string> commands;
    std::string logged;
  };
  // Only the argument "1" runs the monitor plug-in's removal before uninstall.sh; "0" and "true"
  // skip it. A plug-in exiting with 2 is logged, yet uninstall.sh still runs and the role still
  // ends with 0.
  const std::vector<Case> cases = {
      {"0", "0", {"uninstall.sh "}, ""},
      {"true", "0", {"uninstall.sh "}, ""},
      {"1", "0", {"remove_node_exporter.sh ", "uninstall.sh "}, "Uninstall monitor"},
      {"1",
       "2",
       {"remove_node_exporter.sh ", "uninstall.sh "},
       "执行卸载监控模块命令失败: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg + "/" + c.plugin_exit);
    fs::remove(dir_.path() / "commands.log");
    env_["OSKA_FAKE_REMOVE_NODE_EXPORTER_SH_EXIT"] = c.plugin_exit;
    // Inside the new mount namespace, a tmpfs is mounted over /opt and the fake is copied in as
    // the plug-in script. Then exec -a starts role_main with argv[0] set to agentUninstall. The
    // words after "bash" become $0 to $3.
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /opt; mkdir -p /opt/oska-plugin-monitor; "
        "cp \"$1\" /opt/oska-plugin-monitor/remove_node_exporter.sh; "
        "exec -a agentUninstall \"$2\" \"$3\"";
    ChildResult r = RunChild("/usr/bin/unshare",
                             {"unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
                              script, "bash", fake, OSKA_ROLE_MAIN, c.arg},
                             env_, dir_.path() / "out.txt");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(Commands(), c.commands) << r.out;
    const std::string log = RoleLog("uninstall/uninstall.log");
    EXPECT_THAT(log, HasSubstr("Agent Uninstall childProcess, pid:"));
    if (!c.logged.empty()) {
      EXPECT_THAT(log, HasSubstr(c.logged));
    }
  }
  // The real plug-in path must be absent afterwards, which shows the tmpfs kept the runs away from
  // the host's /opt.
  EXPECT_FALSE(fs::exists(kMonitorRemoveScript)) << "the host was reached";
}

// ---- The launch procedure -------------------------------------------------------------

TEST(LaunchRoleTest, ChildGetsTheRoleAsArgvZeroItsOwnGroupAndNoExtraDescriptors) {
  TempDir dir;
  const fs::path out = dir.path() / "child.txt";
  // A descriptor the agent holds without close-on-exec must not reach the child.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 3);
  testing::LogCapture logs;
  // The script splits /proc/$$/stat into positional words, where $1 is the pid and $5 the process
  // group. $0 still holds the argv[0] that bash received. It also records whether the test's
  // descriptor number is open in the child.
  const std::string script = fmt::format(
      "read -r stat < /proc/$$/stat; set -- $stat; "
      "if [ -e /proc/$$/fd/{} ]; then fd=open; else fd=closed; fi; "
      "echo \"$0 $1 $5 $fd\" > '{}'",
      fd, out.string());
  // In this mode LaunchRole waits for the child and returns its outcome. The descriptor stays open
  // until afterwards, so its absence in the child is meaningful.
  base::Status st = LaunchRole("agentRestart", {"-c", script}, logs.logger(), "/bin/bash");
  ::close(fd);
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::istringstream words(oska::testing::ReadFile(out));
  std::string argv0, pid, pgrp, fd_state;
  words >> argv0 >> pid >> pgrp >> fd_state;
  EXPECT_EQ(argv0, "agentRestart");
  EXPECT_EQ(pid, pgrp);  // leader of a group of its own
  // Differs from the test's own group, so the child is not in its parent's group.
  EXPECT_NE(pgrp, std::to_string(::getpgrp()));
  EXPECT_EQ(fd_state, "closed");
  auto debug = logs.WithPrefix("child_Process pid:");
  ASSERT_EQ(debug.size(), 1u);
  // The launcher logs its own pid and its parent's pid before starting the child.
  EXPECT_EQ(debug[0].message, fmt::format("child_Process pid:{},ppid:{}", ::getpid(), ::getppid()));
}

// A nonzero exit comes back as an "exit status N" error and is logged as a failed wait. A program
// that cannot be started is logged as a failed run. Both cases log the pid line first.
TEST(LaunchRoleTest, StartAndWaitFailuresAreLogged) {
  {
    testing::LogCapture logs;
    base::Status st = LaunchRole("agentUpdate", {"-c", "exit 3"}, logs.logger(), "/bin/bash");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "exit status 3");
    EXPECT_EQ(logs.WithPrefix("failed to wait command: exit status 3").size(), 1u);
    EXPECT_EQ(logs.WithPrefix("child_Process pid:").size(), 1u);
  }
  {
    testing::LogCapture logs;
    base::Status st = LaunchRole("agentRestart", {}, logs.logger(), "/nonexistent/oska-agent");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(logs.WithPrefix("failed to run command: ").size(), 1u);
    EXPECT_EQ(logs.WithPrefix("child_Process pid:").size(), 1u);
  }
  {
    // The real role binary started the way the heartbeat starts it.
    TempDir dir;
    ScopedEnv home("OSKA_AGENT_HOME", (dir.path() / "home").string());
    ScopedEnv log_file("OSKA_FAKE_LOG", (dir.path() / "commands.log").string());
    ScopedEnv path("PATH", std::string(OSKA_FAKES_DIR) + ":/usr/bin:/bin");
    testing::LogCapture logs;
    // role_main started under the restart role's name runs the restart against the fake systemctl
    // on PATH.
    base::Status st = LaunchRole(kAgentRestart, {}, logs.logger(), OSKA_ROLE_MAIN);
    EXPECT_TRUE(st.ok());
    EXPECT_THAT(Lines(oska::testing::ReadFile(dir.path() / "commands.log")),
                ElementsAre("systemctl restart oska-agent"));
  }
}

// In transient-unit mode, LaunchRole hands the role to systemd-run (here the fake, which logs its
// command line) and returns without waiting. OSKA_AGENT_HOME is passed through --setenv, while
// other variables from the test's environment are not.
TEST(LaunchRoleTest, InAServiceUnitTheRoleGoesIntoATransientUnitOfItsOwn) {
  TempDir dir;
  const fs::path out = dir.path() / "child.txt";
  const fs::path commands = dir.path() / "commands.log";
  ScopedEnv log_file("OSKA_FAKE_LOG", commands.string());
  ScopedEnv path("PATH", std::string(OSKA_FAKES_DIR) + ":/usr/bin:/bin");
  ScopedEnv home("OSKA_AGENT_HOME", (dir.path() / "home").string());
  ScopedEnv other("OSKA_PROBE_NOT_PASSED", "x");
  testing::LogCapture logs;
  // The probe is a file, since the role's command line may hold no `$`.
  const fs::path probe = dir.path() / "probe.sh";
  // The doubled braces are fmt escapes for the shell's literal ${...}. The probe writes its
  // argv[0] from /proc, the two variables and its first argument on one line.
  std::ofstream(probe) << fmt::format(
      "argv0=$(tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1)\n"
      "echo \"$argv0|${{OSKA_AGENT_HOME:-}}|${{OSKA_PROBE_NOT_PASSED:-}}|$1\" > '{}'\n",
      out.string());
  base::Status st = LaunchRole("agentUpdate", {probe.string(), "/opt/pkg one.rpm"}, logs.logger(),
                               "/bin/bash", LaunchMode::kTransientUnit);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The role runs on in its unit after the launch returned.
  EXPECT_TRUE(
      oska::testing::Eventually([&] { return oska::testing::ReadFile(out).ends_with("\n"); }));
  EXPECT_EQ(oska::testing::ReadFile(out),
            fmt::format("agentUpdate|{}||/opt/pkg one.rpm\n", (dir.path() / "home").string()));
  const auto lines = Lines(oska::testing::ReadFile(commands));
  ASSERT_EQ(lines.size(), 1u);
  // The unit name is built from the role and the launching agent's pid plus a suffix. After "--",
  // bash runs exec -a with the role name, and every word is single-quoted.
  EXPECT_THAT(lines[0],
              ::testing::StartsWith(fmt::format("systemd-run --quiet --collect --service-type=exec "
                                                "--unit=oska-agent-agentUpdate-{}-",
                                                ::getpid())));
  EXPECT_THAT(lines[0],
              HasSubstr(" --description=oska-agent agentUpdate --setenv=OSKA_AGENT_HOME="));
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            fmt::format(" -- /bin/bash -c exec -a 'agentUpdate' '/bin/bash' '{}' "
                                        "'/opt/pkg one.rpm'",
                                        probe.string())));

  // A word the manager would not read back after a daemon-reload is refused, not mangled.
  for (const char* bad : {"/opt/$HOME.rpm", "/opt/a\\b.rpm", "/opt/%n.rpm"}) {
    SCOPED_TRACE(bad);
    st = LaunchRole("agentUpdate", {bad}, logs.logger(), "/bin/bash", LaunchMode::kTransientUnit);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text(), HasSubstr("cannot start agentUpdate in a unit"));
  }
  EXPECT_EQ(Lines(oska::testing::ReadFile(commands)).size(), 1u);

  // The launch does not wait for the role: the agent's stop must not hang on a role that waits
  // for that very stop.
  const fs::path release = dir.path() / "release";
  const fs::path done = dir.path() / "done";
  // held.sh loops until the release file appears and only then creates done.
  std::ofstream(dir.path() / "held.sh")
      << "until [ -e '" << release.string() << "' ]; do sleep 0.01; done; : > '" << done.string()
      << "'\n";
  auto launched = std::async(std::launch::async, [&] {
    return LaunchRole("agentRestart", {(dir.path() / "held.sh").string()}, logs.logger(),
                      "/bin/bash", LaunchMode::kTransientUnit);
  });
  // The launch must come back within 10 s while done is still absent. The release is written only
  // after both checks, so a launch that did wait still returns and the test cannot hang.
  const bool returned = launched.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool role_ran_on = !fs::exists(done);
  std::ofstream(release) << "go\n";  // lets a launch that waited return as well
  EXPECT_TRUE(returned) << "the launch waited for the role";
  EXPECT_TRUE(role_ran_on);
  st = launched.get();
  EXPECT_TRUE(st.ok()) << st.error().text();
  // Once released, the role must finish on its own after the launch returned.
  EXPECT_TRUE(oska::testing::Eventually([&] { return fs::exists(done); }))
      << "the role did not run on";
}

// RunsAsServiceUnit reads a file in /proc/self/cgroup format. It is true only when a line's path
// is exactly the agent's service, whether on a version-2 or a version-1 line. A child cgroup,
// another unit, a session scope or a missing file give false.
TEST(LaunchRoleTest, OnlyTheAgentsOwnUnitCountsAsRunningInIt) {
  TempDir dir;
  struct Case {
    const char* cgroup;
    bool in_unit;
  };
  for (const Case& c : {Case{"0::/system.slice/oska-agent.service\n", true},
                        Case{"12:pids:/system.slice/oska-agent.service\n1:name=systemd:/x\n", true},
                        Case{"0::/system.slice/ci-runner.service\n", false},
                        Case{"0::/system.slice/oska-agent.service/child\n", false},
                        Case{"0::/user.slice/user-0.slice/session-1.scope\n", false}}) {
    SCOPED_TRACE(c.cgroup);
    const fs::path file = dir.path() / "cgroup";
    std::ofstream(file) << c.cgroup;
    EXPECT_EQ(RunsAsServiceUnit(file), c.in_unit);
  }
  EXPECT_FALSE(RunsAsServiceUnit(dir.path() / "missing"));
}

}  // namespace
}  // namespace oska::process
