// `oska-agent status` and `--version` with the real binary: the running agent, a real broker
// and the simulator sending a long script; the command run as root, as nobody, and with no
// agent at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The command as root, or through setpriv as nobody, under the install root `home`.
ProgramRun Status(const fs::path& home, std::vector<std::string> args, bool as_nobody = false,
                  const std::string& bin = OSKA_AGENT_BIN) {
  std::vector<std::string> argv;
  if (as_nobody) {
    argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  argv.push_back(bin);
  argv.push_back("status");
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {{"OSKA_AGENT_HOME", home.string()}}, "", 20s);
}

std::string Shown(const ProgramRun& r) {
  return "status " + (r.status ? std::to_string(*r.status) : std::string("none")) +
         "\nstdout: " + r.out + "\nstderr: " + r.err;
}

TEST(Version, NamesTheBuildAndItsLibraries) {
  ProgramRun longer = RunProgram({OSKA_AGENT_BIN, "--version"}, {}, "", 20s);
  ProgramRun shorter = RunProgram({OSKA_AGENT_BIN, "-V"}, {}, "", 20s);
  ASSERT_EQ(longer.status, 0) << Shown(longer);
  EXPECT_EQ(shorter.status, 0) << Shown(shorter);
  EXPECT_EQ(longer.out, shorter.out);
  const std::regex form("oska-agent " OSKA_PROJECT_VERSION
                        "\n"
                        "commit: ([0-9a-f]{7,40}|unknown)\n"
                        "OpenSSL: OpenSSL [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n"
                        "Paho MQTT C: [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n"
                        "Paho MQTT C\\+\\+: [0-9]+\\.[0-9]+\\.[0-9]+\n"
                        "LevelDB: [0-9]+\\.[0-9]+\n");
  EXPECT_TRUE(std::regex_match(longer.out, form)) << longer.out;
  EXPECT_TRUE(longer.err.empty()) << longer.err;
}

TEST(Status, NoAgentSaysSoAndExits3) {
  TempDir home("oska-status-none");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--json", "--audit", "5"}}) {
    ProgramRun r = Status(home.path(), args);
    EXPECT_EQ(r.status, 3) << Shown(r);
    EXPECT_NE(r.err.find("oska-agent is not running"), std::string::npos) << Shown(r);
    EXPECT_TRUE(r.out.empty()) << Shown(r);
  }
  // Nothing was created by asking: no store, no socket directory.
  EXPECT_TRUE(fs::is_empty(home.path()));
  ProgramRun bad = Status(home.path(), {"--audit", "0"});
  EXPECT_EQ(bad.status, 1) << Shown(bad);
}

TEST(Status, ListsALongScriptWhileItRunsAndRefusesOtherUsers) {
  auto h = AgentHarness::Start({});
  ASSERT_TRUE(h.ok()) << h.error().text();
  AgentHarness& agent = **h;
  const fs::path home = agent.home();
  const fs::path socket = home / "var/run/control/status.sock";
  const fs::path started = agent.scratch() / "started";
  const fs::path release = agent.scratch() / "release";

  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << agent.AgentOutput();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto sent = std::async(std::launch::async, [&] {
    return agent.Send(
        "SCRIPT",
        ScriptBody("touch " + started.string() + "; n=0; while [ ! -e " + release.string() +
                       " ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done; "
                       "echo finished",
                   120),
        "--message-id m-status", 150);
  });
  // Whatever happens below, the script is let go so that the sender returns.
  struct Release {
    fs::path path;
    ~Release() { std::ofstream(path) << "go"; }
  } let_go{release};
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }, 60s)) << agent.AgentOutput();

  // Asked until the task has been running for a full second, so that its age is seen to grow.
  json status;
  ProgramRun r;
  ASSERT_TRUE(Eventually(
      [&] {
        r = Status(home, {"--json"});
        status = json::parse(r.out, nullptr, false);
        if (r.status != 0 || !status.is_object()) return true;
        for (const auto& t : status["tasks"]) {
          if (t["id"] == "m-status" && t["age_s"].get<int>() >= 1) return true;
        }
        return false;
      },
      30s));
  ASSERT_EQ(r.status, 0) << Shown(r) << agent.AgentOutput();
  ASSERT_TRUE(status.is_object()) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON object on one line";
  json task;
  for (const auto& t : status["tasks"]) {
    if (t["id"] == "m-status") task = t;
  }
  ASSERT_TRUE(task.is_object()) << r.out;
  EXPECT_EQ(task["type"], "SCRIPT");
  EXPECT_EQ(task["type_code"], 6);
  EXPECT_EQ(task["state"], "running");
  EXPECT_GE(task["age_s"].get<int>(), 1);
  EXPECT_EQ(status["agent"]["version"], OSKA_PROJECT_VERSION);
  EXPECT_EQ(status["agent"]["reported_version"], "0.1.0");
  EXPECT_EQ(status["broker"]["state"], "connected");
  EXPECT_EQ(status["broker"]["topic"], "agent/" + agent.uuid());
  EXPECT_FALSE(status["broker"]["client_id"].get<std::string>().empty());
  EXPECT_GE(status["pool"]["capacity"].get<int>(), 1);
  EXPECT_GE(status["pool"]["running"].get<int>(), 1);
  EXPECT_TRUE(status["results"].contains("awaiting_ack")) << r.out;
  EXPECT_TRUE(status["heartbeat"].is_null()) << "the first beat comes after a minute";
  EXPECT_FALSE(status.contains("audit"));

  // The text form has the same task on one line.
  r = Status(home, {});
  ASSERT_EQ(r.status, 0) << Shown(r);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  m-status +SCRIPT +running +[0-9]+s\n")))
      << r.out;
  EXPECT_NE(r.out.find("Broker:     connected since "), std::string::npos) << r.out;

  // The audit tail: the last lines of the agent's trail, so far the script's received and
  // started.
  r = Status(home, {"--json", "--audit", "2"});
  ASSERT_EQ(r.status, 0) << Shown(r);
  const json tail = json::parse(r.out)["audit"];
  ASSERT_EQ(tail.size(), 2u) << r.out;
  EXPECT_EQ(json::parse(tail[0].get<std::string>())["event"], "received") << r.out;
  EXPECT_EQ(json::parse(tail[1].get<std::string>())["event"], "started") << r.out;
  EXPECT_EQ(json::parse(tail[1].get<std::string>())["messageId"], "m-status") << r.out;

  // Another user: the 0700 directory stops it before the agent sees anything.
  const fs::path bin = agent.scratch() / "oska-agent";
  fs::copy_file(OSKA_AGENT_BIN, bin);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(agent.scratch(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  r = Status(home, {"--json"}, true, bin.string());
  EXPECT_EQ(r.status, 4) << Shown(r);
  EXPECT_NE(r.err.find("permission denied: only root may ask the agent"), std::string::npos)
      << Shown(r);
  EXPECT_TRUE(r.out.empty()) << Shown(r);
  // With the directories and the socket opened to everyone, the agent's own peer check refuses.
  fs::permissions(socket.parent_path().parent_path(), fs::perms::all);
  fs::permissions(socket.parent_path(), fs::perms::all);
  fs::permissions(socket, fs::perms::all);
  r = Status(home, {}, true, bin.string());
  EXPECT_EQ(r.status, 4) << Shown(r);
  EXPECT_EQ(r.err, "Error: permission denied: only root may ask the agent\n") << Shown(r);
  EXPECT_TRUE(r.out.empty()) << Shown(r);
  EXPECT_TRUE(Eventually([&] {
    return agent.AgentOutput().find("control socket: refused a caller with uid 65534") !=
           std::string::npos;
  })) << agent.AgentOutput();

  // The script ends normally; the agent stops and takes its socket with it.
  std::ofstream(release) << "go";
  SimRun result = sent.get();
  ASSERT_EQ(result.status, 0) << result.err << agent.AgentOutput();
  EXPECT_NE(result.out.find("finished"), std::string::npos) << result.out;
  auto stopped = agent.StopAgent(SIGTERM);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << agent.AgentOutput();
  r = Status(home, {});
  EXPECT_EQ(r.status, 3) << Shown(r);
}

}  // namespace
}  // namespace oska::testing
