// A server slow to acknowledge: the acknowledgement of one result shard held for 45 s, longer
// than the agent's own resendings of a result (every 20 s, three sendings in all). The agent
// delivers that shard again meanwhile, takes the late acknowledgement as the end of the task,
// and has run it once: one verified result, nothing left stored, nothing to send after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

int Lines(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

json StatusOf(const AgentHarness& h) {
  ProgramRun r = RunProgram({AgentBinary().string(), "status", "--json"},
                            {{"OSKA_AGENT_HOME", h.home().string()}}, "", 20s);
  if (!r.status || *r.status != 0) return json();
  return json::parse(r.out, nullptr, false);
}

TEST(LateAcknowledgement, ShardAcknowledgedAfterFortyFiveSecondsEndsTheTaskExactlyOnce) {
  auto h = AgentHarness::Start({.cipher = true, .shading_mtu = 100});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const fs::path runs = (*h)->scratch() / "runs";
  SimRun r = (*h)->Send("SCRIPT", ScriptBody("echo run >> " + runs.string() + "; seq 40"),
                        "--hold-ack 0 --hold-ack-s 45 --message-id m-late", 120);
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  json result = ResultOf(r);
  EXPECT_EQ(result["messageId"], "m-late");
  EXPECT_EQ(result["data"]["stdout"].get<std::string>().substr(0, 5), "1\n2\n3") << r.err;

  // Delivered again while its acknowledgement was held: by the agent's own resendings, at most
  // three sendings in all.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("seq 0 delivered (\\d+) times"))) << r.err;
  const int deliveries = std::stoi(m[1].str());
  EXPECT_GE(deliveries, 2) << r.err;
  EXPECT_LE(deliveries, 3) << r.err;
  EXPECT_EQ(Lines(runs), 1) << "the task ran more than once";

  // The late acknowledgement removed the last shard and with it the task: nothing stays for a
  // later pass to send.
  json status;
  EXPECT_TRUE(Eventually(
      [&] {
        status = StatusOf(**h);
        if (!status.is_object() || !status["results"].is_object()) return false;
        if (status["results"]["shards"] != 0) return false;
        for (const auto& t : status["tasks"]) {
          if (t["id"] == "m-late") return false;
        }
        return true;
      },
      20s))
      << status.dump() << (*h)->AgentOutput();
  EXPECT_EQ(Lines(runs), 1);
}

}  // namespace
}  // namespace oska::testing
