/*
 * Checks the agent logger built from config::AgentOptions by registerLog and RegisterLogMust. Each
 * line goes both to the configured file and to standard output, filtered by log_level, in a layout
 * of time, level, logger name, messageId, pid and call site. LogAt captures standard output around
 * a scoped logger and requires it to match the file. The location hooks tested here add the source
 * and pid fields, or remove fields, depending on the adapter and the hook's name.
 */
#include "log/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "log/hooks.h"
#include "support/scoped.h"

namespace oska::log {
namespace {

namespace fs = std::filesystem;
using oska::testing::ReadFile;
using oska::testing::TempDir;

// Fills only the log settings these tests depend on; MaxSize gives the file writer a 1 MB limit.
config::AgentOptions OptionsFor(const fs::path& file, std::uint32_t level) {
  config::AgentOptions o;
  o.AgentConfig = std::make_shared<config::AgentConfig>();
  o.AgentConfig->Log = std::make_shared<config::Log>();
  o.AgentConfig->Log->Level = level;
  o.AgentConfig->Log->AgentLogPath = file.string();
  o.AgentConfig->Log->MaxSize = 1;
  return o;
}

// Runs `body` with a fresh agent logger at `level` writing into a private file; returns what
// the file received and checks that standard output received the same.
template <class F>
std::string LogAt(std::uint32_t level, F body) {
  TempDir tmp;
  const fs::path file = tmp.path() / "log" / "agent.log";
  ::testing::internal::CaptureStdout();
  {
    // The logger lives in this inner scope, so it is gone before the file and the captured output
    // are read.
    Logger logger = registerLog(OptionsFor(file, level));
    body(logger);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // At levels that filter out everything, the file may never be created, and an empty string
  // stands for it.
  std::string written = fs::exists(file) ? ReadFile(file) : "";
  EXPECT_EQ(out, written);
  return written;
}

// The layout prints the process ID, so the expected value is taken once from this process.
const std::string kPid = std::to_string(::getpid());

TEST(AgentLogTest, LineLayoutWithFieldsPidAndCallSite) {
  int line = 0;
  const std::string out = LogAt(4, [&](const Logger& logger) {
    // clang-format off
    line = __LINE__; logger.WithField("messageId", 42).Infof("task {} accepted", "T1");
    // clang-format on
  });
  // Group 1 is the pid. Group 2 is the call site, printed from /tests onward with its line number;
  // the test compares it to the line recorded just before the call.
  const std::regex layout(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \[agent-server\] \[42\] \[(\d+)\] )"
      R"(\[(/tests/log/setup_test\.cpp:\d+)\] task T1 accepted\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, layout)) << out;
  EXPECT_EQ(m[1], kPid);
  EXPECT_EQ(m[2], "/tests/log/setup_test.cpp:" + std::to_string(line));
}

TEST(AgentLogTest, LevelFilterFollowsLogLevel) {
  struct Row {
    std::uint32_t log_level;
    std::vector<std::string> written;
  };
  // Levels 0 and 1 write nothing, 2 writes errors only, and each further step adds the next lower
  // level. Any value above 6, such as 99, behaves as trace.
  const std::vector<Row> rows = {
      {0, {}},
      {1, {}},
      {2, {"ERROR"}},
      {3, {"ERROR", "WARNING"}},
      {4, {"ERROR", "WARNING", "INFO"}},
      {5, {"ERROR", "WARNING", "INFO", "DEBUG"}},
      {6, {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE"}},
      {99, {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE"}},  // beyond trace means trace
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log_level);
    const std::string out = LogAt(row.log_level, [](const Logger& l) {
      l.Error("m");
      l.Warn("m");
      l.Info("m");
      l.Debug("m");
      l.Trace("m");
    });
    std::vector<std::string> seen;
    // Captures the level name that comes just before the logger name, one match per written line.
    const std::regex level(R"(\[([A-Z]+)\] \[agent-server\])");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), level);
         it != std::sregex_iterator(); ++it) {
      seen.push_back((*it)[1]);
    }
    EXPECT_EQ(seen, row.written) << out;
  }
}

// A line from the MQTT client library appears only at level 5 or above. It shows "[mqtt]", then
// the pid, then the library's own file and line in place of the agent's call site.
TEST(AgentLogTest, MqttClientLineOnlyAtDebugAndShowsLibraryPosition) {
  const std::string line = fmt::format(
      "[DEBUG] [agent-server] [mqtt] [{}] [MQTTAsync.c:1234] connecting to tcp://127.0.0.1 3\n",
      kPid);
  for (std::uint32_t level : {4u, 5u, 6u}) {
    SCOPED_TRACE(level);
    const std::string out = LogAt(level, [](const Logger& l) {
      l.WithField("adapter", "mqtt")
          .WithField("mqttSource", "MQTTAsync.c:1234")
          .Debug("connecting to tcp://127.0.0.1 3");
    });
    if (level < 5) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.ends_with(line)) << out;
      // The position is printed once, as the source: mqttSource is gone.
      EXPECT_EQ(out.find("MQTTAsync.c"), out.rfind("MQTTAsync.c")) << out;
    }
  }
}

TEST(AgentLogTest, LocationHooksLeaveOtherAdaptersAndUnnamedLoggersAlone) {
  struct Row {
    const char* name;
    std::string hook_name;
    Fields fields;
    Fields want;
  };
  const std::string here = SourceOf(std::source_location::current());
  const std::vector<Row> rows = {
      {"agent line",
       "agent-server",
       {{"messageId", "7"}},
       {{"messageId", "7"}, {"@sourceSetBy", "agent-server"}, {"source", "S"}, {"pid", kPid}}},
      {"unnamed hook drops the name", "", {{"@sourceSetBy", "x"}}, {}},
      {"another adapter keeps no source",
       "agent-server",
       {{"adapter", "sql"}, {"mqttSource", "q:1"}},
       {{"adapter", "sql"}, {"mqttSource", "q:1"}, {"@sourceSetBy", "agent-server"}}},
      {"mqtt without position",
       "agent-server",
       {{"adapter", "mqtt"}, {"mqttSource", ""}},
       {{"adapter", "mqtt"}, {"mqttSource", ""}, {"@sourceSetBy", "agent-server"}}},
      {"mqtt with position",
       "agent-server",
       {{"adapter", "mqtt"}, {"mqttSource", "f:9"}},
       {{"adapter", "mqtt"}, {"@sourceSetBy", "agent-server"}, {"source", "f:9"}, {"pid", kPid}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The entry carries this call site, because the "S" values in want are replaced with it below.
    // Fields are compared in order, so the order in which the hooks append fields matters.
    Entry e{std::chrono::system_clock::now(), Level::kInfo, row.fields, "m",
            std::source_location::current()};
    const std::string call_site = SourceOf(e.where);
    // Traced through the rows: with adapter mqtt and mqttSource "f:9", mqttSource is removed and
    // source "f:9" plus pid are added. An empty mqttSource or the sql adapter gets no source. A
    // hook with an empty name removes @sourceSetBy.
    AsHook(LogLocationHook().WithLoggerName(row.hook_name))(e);
    AsHook(MqttLogLocationHook())(e);
    Fields want = row.want;
    for (auto& f : want) {
      if (f.value == "S") f.value = call_site;
    }
    ASSERT_EQ(e.fields.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(e.fields[i].name, want[i].name);
      EXPECT_EQ(e.fields[i].value, want[i].value) << want[i].name;
    }
  }
  EXPECT_TRUE(here.starts_with("/tests/log/setup_test.cpp:")) << here;
}

TEST(AgentLogTest, RegisterLogMustConfiguresTheProcessWideLogger) {
  TempDir tmp;
  const fs::path file = tmp.path() / "agent.log";
  ::testing::internal::CaptureStdout();
  // RegisterLogMust also sets the process-wide default, so a default-constructed Logger writes to
  // the same file at level 3, while Info is filtered out.
  Logger logger = RegisterLogMust(OptionsFor(file, 3));
  Logger().Warn("through the default logger");
  logger.Info("filtered");
  const std::string written = ReadFile(file);
  // Leave the process-wide logger on standard output only, so later tests touch no file.
  RegisterLogMust(config::AgentOptions{});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      written,
      std::regex(R"([^\n]* \[WARNING\] \[agent-server\] [^\n]* through the default logger\n)")))
      << written;
  // Standard output must begin with exactly what the file received.
  EXPECT_TRUE(out.starts_with(written)) << out;
}

}  // namespace
}  // namespace oska::log
