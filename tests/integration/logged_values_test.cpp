// What task values do to the agent's logs, end to end with the real binary at debug level (the
// template's level): a secret a task hands over never reaches a log file or standard output,
// and a value with a line break in it cannot start a log line of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/agent_harness.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every log file of the agent (its own and its roles') and its standard output, which the
// service manager's journal would keep.
std::string EveryLog(AgentHarness& h) {
  std::string all = h.AgentOutput();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(h.home() / "var/log", ec), end; it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) all += ReadFile(it->path());
  }
  return all;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A script's parameters and environment values may be passwords: the run logs their names and
// sizes at most, on success and on failure alike (a failed run logs more).
TEST(LoggedValuesEndToEnd, AScriptsSecretParametersNeverReachTheLogs) {
  auto h = AgentHarness::Start({});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const std::string param_secret = "Pa55-in-param-7f3c";
  const std::string env_secret = "Pa55-in-env-91ad";
  // The script checks both values and prints them, as a script that echoes or traces would.
  const std::string script = "[ \"$1\" = '" + param_secret + "' ] && [ \"$TOKEN\" = '" +
                             env_secret + "' ] || exit 9\n" +
                             "echo \"$1\"; echo \"$TOKEN\" >&2; exit \"$2\"\n";
  for (const char* exit_code : {"0", "3"}) {
    SCOPED_TRACE(exit_code);
    json body{{"script", base::Base64Encode(script)},
              {"param", {param_secret, exit_code}},
              {"executeUser", ""},
              {"executeDirectory", ""},
              {"envParams", {{"TOKEN", env_secret}}},
              {"timeout", 30}};
    SimRun r = (*h)->Send("SCRIPT", body.dump());
    ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
    json res = ResultOf(r);
    ASSERT_TRUE(res.is_object()) << r.out;
    EXPECT_EQ(res["data"]["returncode"], std::stoi(exit_code)) << r.out;
    // The server gets the output; only the log must not.
    EXPECT_EQ(res["data"]["stdout"], param_secret + "\n") << r.out;
  }
  const std::string logs = EveryLog(**h);
  // The runs were logged at debug level (what is checked is not an empty log).
  EXPECT_NE(logs.find("start handler event!"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Error waiting for command:3"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(param_secret), std::string::npos) << logs;
  EXPECT_EQ(logs.find(env_secret), std::string::npos) << logs;
}

// A stand-in for the uninstall script below the private install root, so that the role runs
// its whole way and removes nothing; it records that it ran.
void PutUninstallStandIn(const fs::path& home, const fs::path& marker) {
  fs::create_directories(home / "usr/bin");
  const fs::path script = home / "usr/bin/uninstall.sh";
  std::ofstream(script) << "#!/bin/bash\necho ran >> '" << marker.string() << "'\n";
  ::chmod(script.c_str(), 0755);
}

// AGENTUNINSTALL hands its value to the uninstall role as an argument; the handler and the role
// both log it. A line break in it with a fake log line behind it stays one escaped line in the
// agent's log and in the role's. The value is not "1", so the role leaves the monitoring
// plug-in alone, and its uninstall script is the stand-in above.
TEST(LoggedValuesEndToEnd, AValueWithALineBreakStaysOneEscapedLogLine) {
  auto h = AgentHarness::Start({});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const fs::path marker = (*h)->scratch() / "uninstall-ran";
  PutUninstallStandIn((*h)->home(), marker);
  const std::string forged = "2026-01-01 00:00:00.000 [INFO] forged";
  SimRun r = (*h)->Send("AGENTUNINSTALL",
                        json{{"uninstallMonitor", "0\n" + forged + "\r\n" + forged}}.dump());
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  json res = ResultOf(r);
  ASSERT_TRUE(res.is_object()) << r.out;
  EXPECT_EQ(res["code"], 0) << r.out;
  // The role starts 5 s after the answer and logs the value before it runs the script.
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker); }, 30s)) << (*h)->AgentOutput();

  struct Log {
    const char* name;
    std::string text;
  };
  for (const Log& log :
       {Log{"agent", ReadFile((*h)->home() / "var/log/logs/oska-agent.log")},
        Log{"uninstall role", ReadFile((*h)->home() / "var/log/logs/uninstall/uninstall.log")},
        Log{"standard output", (*h)->AgentOutput()}}) {
    SCOPED_TRACE(log.name);
    int escaped = 0;
    for (const std::string& line : Lines(log.text)) {
      EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      if (line.find("0\\n" + forged + "\\r\\n" + forged) != std::string::npos) ++escaped;
    }
    EXPECT_GE(escaped, 1) << log.text;
  }
  EXPECT_TRUE((*h)->AgentAlive());
}

}  // namespace
}  // namespace oska::testing
