// The child-process logger reads agent.yaml through the process-wide loader, which loads once per
// process; every case therefore runs in a process of its own (a re-executed death test).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/loader.h"
#include "log/setup.h"
#include "support/scoped.h"

namespace oska::log {
namespace {

namespace fs = std::filesystem;
using oska::testing::ReadFile;
using oska::testing::TempDir;

class ChildProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(home_.path().empty());
    ASSERT_EQ(::setenv("OSKA_AGENT_HOME", home_.path().c_str(), 1), 0);
    fs::create_directories(home_.path() / "etc");
  }
  void TearDown() override { ::unsetenv("OSKA_AGENT_HOME"); }

  void WriteConfig(const std::string& text) {
    std::ofstream(home_.path() / "etc" / "agent.yaml") << text;
  }

  TempDir home_;
};

// Ends the child process: 0 when `ok`, else 1 after printing why.
[[noreturn]] void Finish(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "CHECK FAILED: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(ChildProcessLogTest, MissingConfigGivesNoLoggerAndSaysWhy) {
  EXPECT_EXIT(Finish(!NewAgentChildProcessLog("").has_value(), "a logger without agent.yaml"),
              ::testing::ExitedWithCode(0),
              "level=error msg=\"读取配置失败: err error parsing configuration file open "
              "[^\"]*etc/agent.yaml: No such file");
}

TEST_F(ChildProcessLogTest, IncompleteConfigGivesNoLogger) {
  WriteConfig("base:\n  agent_uuid: u-1\ndb:\n  path: /var/db\nmqtt:\n  mqtt_host: h\n");
  EXPECT_EXIT(Finish(!NewAgentChildProcessLog("").has_value(), "a logger without a log section"),
              ::testing::ExitedWithCode(0),
              "server init 配置解析错误:\\[options pkg agentConfig Log yaml is nil\\]");
}

// Runs in the child: logs through the role logger and checks where the line went.
[[noreturn]] void LogAsUpdateRole(const fs::path& home) {
  std::optional<Logger> logger =
      NewAgentChildProcessLog("/opt/oska-agent/var/log/logs/update/update.log");
  if (!logger) Finish(false, "no logger");
  // clang-format off
  const int line = __LINE__; logger->Info("role started");
  // clang-format on
  logger->Debug("filtered at level 4");
  const std::string written = ReadFile(home / "var/log/logs/update/update.log");
  if (written.find("[INFO] [agent-server] [") == std::string::npos ||
      !written.ends_with(fmt::format("/tests/log/child_log_test.cpp:{}] role started\n", line))) {
    Finish(false, "role file holds: " + written);
  }
  // The role's path replaced the configured one only in the role's copy.
  config::AgentOptions shared;
  shared.Config = config::DefaultConfigPath();
  if (!config::TryLoadFromDisk(shared).ok() ||
      shared.AgentConfig->Log->AgentLogPath != "/opt/oska-agent/var/log/logs/oska-agent.log") {
    Finish(false, "the shared configuration was changed");
  }
  Finish(!fs::exists(home / "var/log/logs/oska-agent.log"), "the agent log was written");
}

TEST_F(ChildProcessLogTest, RoleLogGoesToItsOwnFileUnderTheInstallRoot) {
  WriteConfig(
      "base:\n  agent_uuid: u-1\ndb:\n  path: /var/db\nmqtt:\n  mqtt_host: h\n"
      "log:\n  log_level: 4\n  agent_log_path: /opt/oska-agent/var/log/logs/oska-agent.log\n");
  EXPECT_EXIT(LogAsUpdateRole(home_.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oska::log
