// The real agent, a real broker and the simulator as the management server: tasks go in as the
// server sends them, results come back in shards that the simulator acknowledges and verifies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/agent_harness.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, ScriptTaskAnswersWithItsOutput) {
  auto h = AgentHarness::Start({.cipher = GetParam()});
  ASSERT_TRUE(h.ok()) << h.error().text();
  SimRun r = (*h)->Send("SCRIPT", ScriptBody("echo \"out:$((6*7)) 中文\"; echo err >&2"),
                        "--message-id m-rt --tag t-rt");
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  json res = ResultOf(r);
  ASSERT_TRUE(res.is_object()) << r.out;
  EXPECT_EQ(res["code"], 0);
  EXPECT_EQ(res["messageId"], "m-rt");
  EXPECT_EQ(res["type"], 6);
  EXPECT_EQ(res["uuid"], (*h)->uuid());
  EXPECT_EQ(res["data"]["stdout"], "out:42 中文\n");
  EXPECT_EQ(res["data"]["stderr"], "err\n");
  EXPECT_EQ(res["data"]["returncode"], 0);
}

INSTANTIATE_TEST_SUITE_P(Cipher, RoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(Shards, LargeResultIsCutReassembledAndVerified) {
  for (bool cipher : {true, false}) {
    SCOPED_TRACE(cipher ? "cipher" : "plain");
    auto h = AgentHarness::Start({.cipher = cipher, .shading_mtu = 200});
    ASSERT_TRUE(h.ok()) << h.error().text();
    // 300 lines of mixed text: with the cipher it travels GBK percent-encoded.
    SimRun r =
        (*h)->Send("SCRIPT", ScriptBody("for i in $(seq 300); do echo \"行 $i: a b&c\"; done"));
    ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
    json res = ResultOf(r);
    ASSERT_TRUE(res.is_object()) << r.out;
    std::string out = res["data"]["stdout"];
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 300);
    EXPECT_NE(out.find("行 300: a b&c\n"), std::string::npos);
    // Many shards, each acknowledged.
    EXPECT_EQ(r.err.find(" 1 shard(s)"), std::string::npos) << r.err;
  }
}

TEST(Shards, UnacknowledgedShardIsDeliveredAgain) {
  auto h = AgentHarness::Start({.cipher = true, .shading_mtu = 100});
  ASSERT_TRUE(h.ok()) << h.error().text();
  // The retry pass comes every 20 s; the withheld shard must come back within two of them.
  SimRun r = (*h)->Send("SCRIPT", ScriptBody("seq 100"), "--ack-except 1", 60);
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  EXPECT_NE(r.err.find("seq 1 delivered again"), std::string::npos) << r.err;
}

TEST(Recovery, ResultStillUnacknowledgedAtAKillIsPublishedAgainAfterRestart) {
  auto h = AgentHarness::Start({.cipher = true, .shading_mtu = 100});
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto pending = std::async(std::launch::async, [&] {
    return (*h)->Send("SCRIPT", ScriptBody("seq 60"), "--ack-except 0 --message-id m-shards", 90);
  });
  // Once the result is out, the agent dies before the server has acknowledged every shard.
  Eventually([&] { return (*h)->AgentOutput().find("[SEND RESULT]") != std::string::npos; }, 30s);
  auto killed = (*h)->StopAgent(SIGKILL);
  ASSERT_TRUE(killed.ok());
  ASSERT_TRUE((*h)->StartAgent().ok()) << (*h)->AgentOutput();

  SimRun r = pending.get();
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  EXPECT_NE(r.err.find("seq 0 delivered again"), std::string::npos) << r.err;
  EXPECT_EQ(ResultOf(r)["messageId"], "m-shards");
  // The reload at start took the task up again: in state 2 when the kill came after the
  // delivery was recorded, in state 0 when it came while the shards were still going out (the
  // task then runs once more). Either way the server gets the whole result.
  EXPECT_NE((*h)->AgentOutput().find("retry msg state:"), std::string::npos) << (*h)->AgentOutput();
}

// True while `pid` runs; a zombie nobody reaps counts as gone.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A task of `type` running a script (SCRIPT or MONITORSCRIPT; both read the script and its time
// limit from the same fields) is killed with the agent; after the restart its old run is gone
// before the rerun starts, and the rerun answers.
void KillDuringTheScriptAndRestart(const std::string& type) {
  auto h = AgentHarness::Start({.cipher = true});
  ASSERT_TRUE(h.ok()) << h.error().text();
  fs::path mark = (*h)->scratch() / "started";
  // The first run is killed with the agent while it sleeps; the rerun after the restart
  // reports whether the first one is still there.
  const std::string pid = ((*h)->scratch() / "pid").string();
  std::string script =
      "old=$(cat " + pid + " 2>/dev/null); echo $$ > " + pid + "; n=$(cat " + mark.string() +
      " 2>/dev/null || echo 0); echo $((n+1)) > " + mark.string() +
      "; [ $n -eq 0 ] && sleep 120; "
      "if [ -n \"$old\" ] && s=$(cut -d' ' -f3 /proc/$old/stat 2>/dev/null) && [ \"$s\" != Z ]; "
      "then echo overlap; fi; echo run $((n+1))";
  auto pending = std::async(std::launch::async, [&] {
    return (*h)->Send(type, ScriptBody(script, 300), "--message-id m-kill", 120);
  });
  Eventually([&] { return fs::exists(mark); }, 30s);
  ASSERT_TRUE(fs::exists(mark)) << (*h)->AgentOutput();
  auto killed = (*h)->StopAgent(SIGKILL);
  ASSERT_TRUE(killed.ok());
  ASSERT_TRUE(WIFSIGNALED(*killed));
  pid_t orphan = 0;
  std::ifstream(pid) >> orphan;
  ASSERT_GT(orphan, 1);
  // The script outlives the agent that was killed; its file is still in the work directory.
  EXPECT_TRUE(Running(orphan));
  const fs::path tmp = (*h)->home() / "tmp";
  auto scripts = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) n += e.path().extension() == ".sh";
    return n;
  };
  EXPECT_EQ(scripts(), 1);

  ASSERT_TRUE((*h)->StartAgent().ok()) << (*h)->AgentOutput();
  SimRun r = pending.get();
  const bool still = Running(orphan);
  if (still) ::kill(-orphan, SIGKILL);
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  json res = ResultOf(r);
  EXPECT_EQ(res["messageId"], "m-kill");
  EXPECT_EQ(res["data"]["stdout"], "run 2\n") << "the old run overlapped the rerun";
  EXPECT_FALSE(still);
  EXPECT_EQ(scripts(), 0);
  EXPECT_NE((*h)->AgentOutput().find("script left running by an earlier run ended: process group " +
                                     std::to_string(orphan)),
            std::string::npos)
      << (*h)->AgentOutput();
}

TEST(Recovery, TaskSurvivesKillOfTheAgentAndItsOldRunEndsBeforeTheRerun) {
  KillDuringTheScriptAndRestart("SCRIPT");
}

TEST(Recovery, MonitorScriptOfAKilledAgentEndsBeforeTheRerun) {
  KillDuringTheScriptAndRestart("MONITORSCRIPT");
}

TEST(Recovery, TaskQueuedByTheBrokerWhileTheAgentWasDownIsRunAfterStart) {
  // The broker keeps the agent's session; its queued task arrives the moment the agent
  // connects, before the dispatcher has registered its handler, and must still be run.
  auto h = AgentHarness::Start({.cipher = false});
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto stopped = (*h)->StopAgent(SIGTERM);
  ASSERT_TRUE(stopped.ok());
  auto pending = std::async(std::launch::async, [&] {
    return (*h)->Send("SCRIPT", ScriptBody("echo queued"), "--message-id m-queued", 60);
  });
  ASSERT_TRUE((*h)->broker().WaitForLog("Received PUBLISH from", 1, 20s)) << (*h)->broker().Log();
  ASSERT_TRUE((*h)->StartAgent().ok()) << (*h)->AgentOutput();
  SimRun r = pending.get();
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  EXPECT_EQ(ResultOf(r)["data"]["stdout"], "queued\n");
}

TEST(BadInput, MalformedAndUnsupportedTasksLeaveTheAgentServing) {
  auto h = AgentHarness::Start({.cipher = true});
  ASSERT_TRUE(h.ok()) << h.error().text();
  struct Case {
    const char* name;
    std::string type, body, extra;
    int status;  // 3: dropped without an acknowledgement; 0: answered with a failure result
  };
  const std::vector<Case> cases = {
      {"not an envelope", "6", "garbage", "--raw", 3},
      {"length beyond the text", "6", R"(000000990006{"messageId":"x"})", "--raw", 3},
      {"numeric messageId", "6", R"(000000150006{"messageId":1})", "--raw", 3},
      {"unsupported type", "9999", R"({"messageId":"m-unsup"})", "", 3},
      {"body its handler cannot read", "SCRIPT", R"({"messageId":"m-bad","timeout":"x"})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun r = (*h)->Send(c.type, c.body, c.extra, c.status == 3 ? 3 : 30);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_NE(ResultOf(r)["code"], 0) << r.out;
    }
    ASSERT_TRUE((*h)->AgentAlive()) << (*h)->AgentOutput();
  }
  // A task that cannot even be decrypted.
  SimRun plain = (*h)->Send("SCRIPT", R"({"messageId":"m-plain"})", "--raw", 3, false);
  EXPECT_EQ(plain.status, 3) << plain.err;
  ASSERT_TRUE((*h)->AgentAlive()) << (*h)->AgentOutput();

  SimRun good = (*h)->Send("SCRIPT", ScriptBody("echo still here"));
  ASSERT_EQ(good.status, 0) << good.err << (*h)->AgentOutput();
  EXPECT_EQ(ResultOf(good)["data"]["stdout"], "still here\n");
}

}  // namespace
}  // namespace oska::testing
