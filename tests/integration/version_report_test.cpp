// The version report of the real agent: an update information file left in the install root is
// reported once, shortly after start, as a retained result on the return topic.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_harness.h"
#include "support/server_side.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VersionReport, TheUpdateNamedInTheFileIsReportedOnceAfterStart) {
  auto h = AgentHarness::Start({.cipher = false});
  ASSERT_TRUE(h.ok()) << h.error().text();
  // The harness starts the agent; the file must be there before the start that reads it.
  auto first = (*h)->StopAgent(SIGTERM);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const fs::path info = (*h)->home() / "var/log/update_info.txt";
  std::ofstream(info) << R"({"messageId":"m-up","currentVersion":"0.0.9",)"
                      << R"("preScriptsStdout":"","postScripts":""})";

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Inbox live;
  auto server = StartServerSession((*h)->broker(), "agent-return-topic", live, ctx);
  ASSERT_TRUE((*h)->StartAgent().ok()) << (*h)->AgentOutput();
  // 6 to 11 s of start delay and 10 s to the check.
  ASSERT_TRUE(live.WaitShards("m-up", 1, 45s)) << (*h)->AgentOutput();
  const mqtt::Publication p = live.Shards("m-up")[0];
  const auto& props = p.properties;
  EXPECT_EQ(props.UserProperty("ACK"), "0");
  EXPECT_EQ(props.UserProperty("uuid"), (*h)->uuid());
  EXPECT_EQ(props.UserProperty("seq"), "0");
  EXPECT_EQ(props.UserProperty("tag"), "agentUpdate");
  auto doc = nlohmann::ordered_json::parse(*p.payload);
  EXPECT_EQ(
      doc, (nlohmann::ordered_json{{"code", 0},
                                   {"content", "升级成功， 升级前版本： 0.0.9, 升级后版本： 0.1.0"},
                                   {"data", {{"upgradedVersion", "0.1.0"}, {"installedAt", ""}}},
                                   {"uuid", (*h)->uuid()},
                                   {"messageId", "m-up"},
                                   {"type", 9}}));
  EXPECT_FALSE(fs::exists(info));

  // Kept by the broker for a server that subscribes later.
  Inbox later(/*keep_retained=*/true);
  auto late = StartServerSession((*h)->broker(), "agent-return-topic", later, ctx, "late-server");
  ASSERT_TRUE(later.WaitShards("m-up", 1, 10s));
  EXPECT_TRUE(later.Shards("m-up")[0].retain);
  EXPECT_EQ(live.Shards("m-up").size(), 1u);

  auto stopped = (*h)->StopAgent(SIGTERM);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  cancel();
}

}  // namespace
}  // namespace oska::testing
