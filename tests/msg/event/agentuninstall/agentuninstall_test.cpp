// AGENTUNINSTALL: the answer comes at once, the role starts 5 seconds later (on a fake clock),
// and the real role, launched the way the agent launches it, runs the uninstall scripts.
#include "msg/event/agentuninstall/agentuninstall.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "process/launch.h"
#include "support/handler_kit.h"
#include "support/scoped.h"
#include "utils/cmd.h"

namespace oska::event::agentuninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records each launch as "role arg...".
struct RecordingLauncher {
  // The handler's delayed launch calls the launcher on its own thread while the test thread reads
  // Launches, so both sides take mu.
  base::Mutex mu;
  std::vector<std::string> launches GUARDED_BY(mu);

  // The returned launcher captures this, so the RecordingLauncher must outlive every handler given
  // it. An empty argument still prints as "[]", which makes "agentUninstall []" mean one empty
  // argument and not none.
  RoleLauncher Get() {
    return [this](std::string_view role, const std::vector<std::string>& args, const log::Logger&) {
      base::MutexLock lock(mu);
      std::string line(role);
      for (const auto& a : args) line += " [" + a + "]";
      launches.push_back(line);
      // Every launch reports success, so these tests never take the handler's launch-failure path.
      return base::Ok();
    };
  }
  // Returns a copy taken under the lock, so callers read it without holding mu while a launch may
  // still be recording.
  std::vector<std::string> Launches() {
    base::MutexLock lock(mu);
    return launches;
  }
};

// Bundles a handler whose clock and role launcher are replaced by the fake clock and the recorder.
// The clock and the launcher are declared before the handler, so they are destroyed after it and
// outlive its delayed launch.
struct Uninstall {
  testing::HandlerKit kit;
  base::FakeClock clock;
  RecordingLauncher launcher;
  std::shared_ptr<AgentUninstall> handler;

  Uninstall() {
    // Everything else in the deps comes from the kit; only the clock and the role launcher are
    // overwritten.
    HandlerDeps deps = kit.Deps();
    deps.clock = &clock;
    deps.roles = launcher.Get();
    handler = std::make_shared<AgentUninstall>(deps);
  }
};

TEST(AgentUninstallTest, AnswersAtOnceAndLaunchesTheRoleFiveSecondsLater) {
  struct Case {
    std::string body;
    std::string launch;
  };
  // The uninstallMonitor string becomes the role's only argument. A body without the key yields
  // one empty argument, and "0" is passed through as given.
  for (const auto& c : std::vector<Case>{{R"({"uninstallMonitor":"1"})", "agentUninstall [1]"},
                                         {"{}", "agentUninstall []"},
                                         {R"({"uninstallMonitor":"0"})", "agentUninstall [0]"}}) {
    SCOPED_TRACE(c.body);
    Uninstall u;
    // The answer arrives before any launch: code 0, empty content, null data, and the record
    // "msg-u" is already deleted from the pool.
    auto answer = testing::RunTask(*u.handler, c.body, "msg-u");
    EXPECT_EQ(answer.result.Code, 0);
    EXPECT_EQ(answer.result.Content, "");
    EXPECT_TRUE(answer.result.Data.is_null());
    EXPECT_EQ(answer.result.Type, AGENTUNINSTALL);
    EXPECT_EQ(answer.result.UUID, "agent-uuid-1");
    EXPECT_THAT(u.kit.pool.deleted(), ElementsAre("msg-u"));

    // Waits until the handler's delayed thread is sleeping on the fake clock. Advancing before
    // that could move time before the sleep begins, and the 5 seconds would never run out.
    ASSERT_TRUE(u.clock.WaitForSleepers(1, 10s));
    // 4s falls short of the 5-second delay, so nothing may launch yet; the next 1s reaches it
    // exactly.
    u.clock.Advance(4s);
    EXPECT_TRUE(u.launcher.Launches().empty());
    u.clock.Advance(1s);
    // The launch runs on the handler's thread after the clock wakes it, so the test polls
    // PendingLaunches until it reaches zero before reading the recorder.
    ASSERT_TRUE(testing::Eventually([&] { return u.handler->PendingLaunches() == 0; }));
    EXPECT_THAT(u.launcher.Launches(), ElementsAre(c.launch));
    // Each task logs its switch to the role exactly once.
    EXPECT_EQ(u.kit.logs.WithPrefix("切换进程, uninstallMonitor:").size(), 1u);
  }
}

TEST(AgentUninstallTest, ABodyThatIsNotJsonStartsNothing) {
  // A non-JSON text and a number where a string is expected are both refused by the parse.
  for (const std::string body : {"not json", R"({"uninstallMonitor":1})"}) {
    SCOPED_TRACE(body);
    Uninstall u;
    auto answer = testing::RunTask(*u.handler, body);
    EXPECT_EQ(answer.result.Code, 20402);
    EXPECT_THAT(answer.result.Content, ::testing::StartsWith("解析JSON出错"));
    EXPECT_THAT(answer.result.Content, ::testing::EndsWith(":"));
    // A refused body leaves the pool record in place, starts no sleep and queues no launch.
    EXPECT_TRUE(u.kit.pool.deleted().empty());
    EXPECT_EQ(u.handler->PendingLaunches(), 0);
    EXPECT_EQ(u.clock.Sleepers(), 0u);
    EXPECT_TRUE(u.launcher.Launches().empty());
  }
}

// The server was told the removal is under way and the record is gone: the agent's stop
// during the delay launches the role at once (it outlives the stop), and never drops it.
TEST(AgentUninstallTest, AShutdownDuringTheDelayLaunchesAtOnce) {
  Uninstall u;
  // The cancellable context stands for the agent's stop arriving while the delay is running.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto answer = testing::RunTask(*u.handler, R"({"uninstallMonitor":"1"})", "msg-1", ctx);
  EXPECT_EQ(answer.result.Code, 0);
  EXPECT_THAT(u.kit.pool.deleted(), ElementsAre("msg-1"));
  ASSERT_TRUE(u.clock.WaitForSleepers(1, 10s));
  // Fake time at the moment the sleep began; it is compared after the launch.
  const auto held_at = u.clock.Now();
  EXPECT_TRUE(u.launcher.Launches().empty());
  // Cancelling ends the sleep early, and the handler launches the role right away instead of
  // dropping it.
  cancel();
  ASSERT_TRUE(testing::Eventually([&] { return u.handler->PendingLaunches() == 0; }));
  EXPECT_THAT(u.launcher.Launches(), ElementsAre("agentUninstall [1]"));
  // The clock was never advanced, so equal times show the launch did not wait out the 5 seconds.
  EXPECT_EQ(u.clock.Now(), held_at) << "the launch waited for the clock";
}

TEST(AgentUninstallTest, WaitsOnlyForPatchInstallsScriptsAndTheAgentUpdate) {
  Uninstall u;
  // Only a running PATCHINSTALL, SCRIPT or AGENTUPDATE sets HasConflictEvent. A running SCANISSUE
  // or REPOMIRROR lets the uninstall proceed.
  for (std::int64_t running : {PATCHINSTALL, SCRIPT, AGENTUPDATE, SCANISSUE, REPOMIRROR}) {
    SCOPED_TRACE(running);
    // A fresh stat map on each round ensures that only one event type counts as running.
    utils::CacheStatMap stats = NewCacheStatMap();
    stats[running]->Increment();
    types::MessageExtend record;
    const bool blocked = running == PATCHINSTALL || running == SCRIPT || running == AGENTUPDATE;
    EXPECT_EQ(u.handler->Executor(stats, record).HasConflictEvent, blocked);
  }
}

// The real launch: the roles' stand-in main started under the role name, in a private mount
// namespace whose /opt is a tmpfs holding the plug-in's removal script, so the host's own is
// never reached; both scripts are the recording stand-in.
TEST(AgentUninstallTest, TheRoleRunsTheUninstallScripts) {
  testing::TempDir dir("oska-uninstall");
  const fs::path home = dir.path() / "home";
  const std::string fake = std::string(OSKA_FAKES_DIR) + "/fake-command";
  fs::create_directories(home / "usr/bin");
  fs::create_directories(home / "etc");
  // The role reads this configuration through OSKA_AGENT_HOME.
  std::ofstream(home / "etc/agent.yaml")
      << "base:\n  agent_uuid: u-1\n  client_ip: 10.0.0.1\n  server_ip: 127.0.0.1:8443\n"
         "mqtt:\n  mqtt_host: 127.0.0.1\n  mqtt_port: \"1883\"\n"
         "log:\n  log_level: 5\ndb:\n  path: /opt/oska-agent/var/db\n";
  // uninstall.sh under the fake home is the recording fake command, which writes each call to
  // OSKA_FAKE_LOG.
  fs::copy_file(fake, home / "usr/bin/uninstall.sh");
  const fs::path agent = dir.path() / "agent";
  // The wrapper re-runs bash in its own mount namespace with private propagation and mounts a
  // tmpfs on /opt. It copies $0 (the fake command) in as the plug-in's removal script, then execs
  // $1 (the role main) with argv[0] set to agentUninstall and ${@:2}, the launch arguments.
  std::ofstream(agent) << "#!/bin/bash\n"
                       << "exec /usr/bin/unshare --mount --propagation private /bin/bash -c '"
                          "set -e; mount -t tmpfs tmpfs /opt; mkdir -p /opt/oska-plugin-monitor; "
                          "cp \"$0\" /opt/oska-plugin-monitor/remove_node_exporter.sh; "
                          "exec -a agentUninstall \"$1\" \"${@:2}\"' "
                       << utils::ShellQuote(fake) << " " << utils::ShellQuote(OSKA_ROLE_MAIN)
                       << " \"$@\"\n";
  ::chmod(agent.c_str(), 0755);
  // One line per script run, in run order.
  const fs::path commands = dir.path() / "commands.log";
  testing::ScopedEnv home_env("OSKA_AGENT_HOME", home.string());
  testing::ScopedEnv log_env("OSKA_FAKE_LOG", commands.string());

  // With "1" the monitor's removal script runs before uninstall.sh; with "" only uninstall.sh
  // runs. Lines are compared verbatim, trailing space included.
  for (const auto& [arg, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"1", {"remove_node_exporter.sh ", "uninstall.sh "}}, {"", {"uninstall.sh "}}}) {
    SCOPED_TRACE(arg);
    // Clears the previous round's log so that only this run's lines are compared. fs::remove on a
    // missing file simply returns false.
    fs::remove(commands);
    testing::HandlerKit kit;
    base::FakeClock clock;
    HandlerDeps deps = kit.Deps();
    deps.clock = &clock;
    // Roles start through process::LaunchRole with the wrapper as the executable, so the role is a
    // real child process.
    deps.roles = [&](std::string_view role, const std::vector<std::string>& args,
                     const log::Logger& logger) {
      return process::LaunchRole(role, args, logger, agent.string());
    };
    auto handler = std::make_shared<AgentUninstall>(deps);
    auto answer = testing::RunTask(*handler, nlohmann::json{{"uninstallMonitor", arg}}.dump());
    EXPECT_EQ(answer.result.Code, 0);
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
    // The delay has not ended, so no script has run and the log does not exist yet.
    EXPECT_FALSE(fs::exists(commands));
    clock.Advance(5s);
    // A real process runs the scripts, so the poll allows up to 30s.
    ASSERT_TRUE(testing::Eventually([&] { return handler->PendingLaunches() == 0; }, 30s));
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(commands));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, expected);
    // Each round logs exactly one child pid and no line beginning with "failed to".
    EXPECT_EQ(kit.logs.WithPrefix("child_Process pid:").size(), 1u);
    EXPECT_TRUE(kit.logs.WithPrefix("failed to").empty());
  }
  // The role's own log under the fake home holds its child pid line; it is checked once after both
  // rounds.
  EXPECT_THAT(testing::ReadFile(home / "var/log/logs/uninstall/uninstall.log"),
              ::testing::HasSubstr("Agent Uninstall childProcess, pid:"));
  // The removal script was copied only into the namespace's tmpfs, so the host's /opt must not
  // contain it.
  EXPECT_FALSE(fs::exists("/opt/oska-plugin-monitor/remove_node_exporter.sh"))
      << "the host was reached";
}

}  // namespace
}  // namespace oska::event::agentuninstall
