// The agent binary's start-up and shutdown as an operator sees them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/agent_process.h"
#include "support/mosquitto_fixture.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

using namespace std::chrono_literals;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.error().text();
    broker_ = std::move(broker).value();
    home_.WritePayloadKey();
    home_.WriteConfig(home_.BasicConfig(broker_->port()));
  }

  AgentProcess StartAgent(const std::vector<std::string>& args = {"start"}) {
    auto agent = AgentProcess::Start(home_.root(), args);
    EXPECT_TRUE(agent.ok());
    return std::move(agent).value();
  }

  std::unique_ptr<MosquittoBroker> broker_;
  AgentHome home_;
};

TEST_F(StartTest, SigtermEndsWithStatusZeroAfterTheExitLine) {
  AgentProcess agent = StartAgent({});  // no arguments means start
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  agent.Signal(SIGTERM);
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  std::string out = agent.Output();
  EXPECT_NE(out.find("receive signalsCtx done,pre exit!"), std::string::npos);
  EXPECT_NE(out.find("***************** oska-agent exit bye! *****************"),
            std::string::npos);
  // The start line in the agent's layout, on standard output and in the log file alike.
  const std::string start_line =
      "[DEBUG] [agent-server] [" + std::to_string(agent.pid()) + "] [/src/commands/start.cpp:";
  EXPECT_NE(out.find(start_line), std::string::npos) << out;
  std::string file = ReadFile(home_.root() / "var/log/logs/oska-agent.log");
  EXPECT_NE(file.find(start_line), std::string::npos);
  EXPECT_NE(file.find("*************  agent server start **********************"),
            std::string::npos);
}

// A crash mid-mirror leaves the rsync password in its file; the next start removes it before
// any task runs.
TEST_F(StartTest, TheRsyncPasswordFileACrashLeftIsRemovedAtStart) {
  const std::filesystem::path password = home_.root() / "etc/reporsyncsec";
  { std::ofstream(password) << "mirror-pw\n"; }
  AgentProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  EXPECT_FALSE(std::filesystem::exists(password));
  EXPECT_NE(agent.Output().find("rsync password file left by an earlier run removed"),
            std::string::npos);
  agent.Signal(SIGTERM);
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
}

TEST_F(StartTest, OtherEditsKeepRunningAndANewClientIpEndsWithStatusOne) {
  AgentProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  std::string config = home_.BasicConfig(broker_->port());
  home_.WriteConfig(Replace(config, "log_level: 5", "log_level: 4"));
  ASSERT_TRUE(agent.WaitForOutput("cfg change!", 10s)) << agent.Output();
  EXPECT_FALSE(agent.Wait(500ms).has_value()) << "an unrelated edit ended the run";

  // The watch ignores changes within 200 ms of the last accepted one.
  std::this_thread::sleep_for(300ms);
  home_.WriteConfig(Replace(config, "client_ip: 127.0.0.1", "client_ip: 10.1.2.3"));
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent.Output().find("cfg change receive signalsCtx done,pre exit!"), std::string::npos);
}

struct BadStart {
  const char* name;
  std::string (*edit)(const std::string& config);
  const char* expected;
};

TEST_F(StartTest, BadConfigurationsEndWithStatusOne) {
  const BadStart cases[] = {
      {"no db section", [](const std::string& c) { return c.substr(0, c.find("db:\n")); },
       "配置解析错误:[options pkg agentConfig Db yaml is nil]"},
      {"log_level not a number",
       [](const std::string& c) { return Replace(c, "log_level: 5", "log_level: abc"); }, ""},
      {"shading_mtu 0",
       [](const std::string& c) { return Replace(c, "shading_mtu: 750000", "shading_mtu: 0"); },
       "配置解析错误:[options pkg agentConfig Mqtt shading_mtu must be at least 1]"},
      {"not yaml", [](const std::string&) { return std::string("base: [unclosed\n"); },
       "load from disk agent.yaml fail,err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.WriteConfig(c.edit(home_.BasicConfig(broker_->port())));
    AgentProcess agent = StartAgent();
    auto status = agent.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << agent.Output();
    EXPECT_NE(agent.Output().find(c.expected), std::string::npos) << agent.Output();
  }
}

TEST_F(StartTest, MissingOrOpenPayloadKeyRefusesToStart) {
  auto key = home_.root() / "etc" / "payload.key";
  std::filesystem::permissions(key, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  AgentProcess open_key = StartAgent();
  ASSERT_EQ(open_key.Wait(20s), std::optional<int>(1)) << open_key.Output();
  std::filesystem::remove(key);
  AgentProcess no_key = StartAgent();
  ASSERT_EQ(no_key.Wait(20s), std::optional<int>(1)) << no_key.Output();
  EXPECT_NE(no_key.Output().find("load payload key fail,err:"), std::string::npos);
}

TEST(CommandLineTest, UnknownCommandExitsOne) {
  AgentHome home;
  auto agent = AgentProcess::Start(home.root(), {"foo"});
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(1));
  EXPECT_NE(agent->Output().find("unknown command \"foo\""), std::string::npos);
}

TEST(CommandLineTest, TempleteWritesAndOverwritesAgentYaml) {
  AgentHome home;
  auto dir = home.root() / "work";
  std::filesystem::create_directories(dir);
  for (int run = 0; run < 2; ++run) {
    auto agent = AgentProcess::Start(home.root(), {"templete"}, {}, dir);
    ASSERT_TRUE(agent.ok());
    ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Output();
    std::string yaml = ReadFile(dir / "agent.yaml");
    EXPECT_EQ(yaml.find("base:\n"), 0u);
    EXPECT_LT(yaml.find("\nmqtt:\n"), yaml.find("\nlog:\n"));
    EXPECT_LT(yaml.find("\nlog:\n"), yaml.find("\ndb:\n"));
    EXPECT_EQ(yaml.find("timeout"), std::string::npos);
    EXPECT_NE(yaml.find("    shading_mtu: 750000\n"), std::string::npos);
    // The second run must replace what the first left there, edits included.
    EXPECT_EQ(yaml.find("junk: 1"), std::string::npos);
    std::ofstream(dir / "agent.yaml", std::ios::app) << "junk: 1\n";
  }
}

}  // namespace
}  // namespace oska::testing
