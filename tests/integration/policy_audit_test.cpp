// What the host's administrator sees and decides, end to end with the real agent, broker and
// simulator: the audit trail of a round trip, and the local task policy refusing, lifting and
// failing closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The test reads the audit log and writes the policy file at fixed places below the agent's home.
fs::path AuditLog(AgentHarness& h) { return h.home() / "var/log/audit.log"; }
fs::path PolicyFile(AgentHarness& h) { return h.home() / "etc/policy.yaml"; }

// The audit lines of one message, each parsed; a line that is not JSON fails the test.
std::vector<json> AuditOf(AgentHarness& h, const std::string& id) {
  std::vector<json> lines;
  std::istringstream in(ReadFile(AuditLog(h)));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    // Every line of the log is checked, including other messages' lines, so one malformed line
    // anywhere fails the test. EXPECT rather than ASSERT lets the scan go on and still collect the
    // lines that do match.
    EXPECT_TRUE(j.is_object()) << line;
    if (j.is_object() && j["messageId"] == id) lines.push_back(std::move(j));
  }
  return lines;
}

// Keeps file order, so comparing with an expected vector also checks the order the agent wrote the
// events in.
std::vector<std::string> EventsOf(const std::vector<json>& lines) {
  std::vector<std::string> events;
  for (const auto& j : lines) events.push_back(j["event"].get<std::string>());
  return events;
}

// Waits (bounded) until the message's trail ends with the server's acknowledgement, which the
// agent applies after the simulator has already printed the result.
std::vector<json> WaitForAcknowledged(AgentHarness& h, const std::string& id) {
  // The result of Eventually is ignored on purpose. After the 20 s bound the trail is returned as
  // it stands, and the caller's comparison then shows which events are missing.
  Eventually(
      [&] {
        auto lines = AuditOf(h, id);
        return !lines.empty() && lines.back()["event"] == "acknowledged";
      },
      20s);
  // Read again because the lines the lambda saw were local to it.
  return AuditOf(h, id);
}

void WritePolicy(AgentHarness& h, const std::string& text) {
  // Truncates, so each call replaces the whole policy. The stream closes and flushes at the end of
  // the function, before the caller waits for the agent to reload.
  std::ofstream out(PolicyFile(h), std::ios::trunc);
  out << text;
}

// Waits (bounded) until the agent's log holds `line` `count` times: the policy it announces is
// then the one in force.
bool WaitForLog(AgentHarness& h, const std::string& line, int count = 1) {
  auto occurrences = [&] {
    const std::string log = ReadFile(h.home() / "var/log/logs/oska-agent.log");
    int n = 0;
    // The search resumes one character past each match, so overlapping matches count too. The
    // whole log is read again on every poll.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // A count above 1 lets a caller wait for an announcement the log already holds once, such as the
  // same policy loaded again.
  return Eventually([&] { return occurrences() >= count; }, 20s);
}

std::string ScriptWritingMarker(const fs::path& marker) {
  // The marker shows whether the script ran. "done" is the stdout checked when the task is
  // allowed.
  return ScriptBody("echo ran > " + marker.string() + "; echo done");
}

TEST(LocalPolicy, RefusesADeniedTypeLiftsWithoutRestartAndFailsClosed) {
  auto started = AgentHarness::Start({.cipher = true});
  ASSERT_TRUE(started.ok()) << started.error().text();
  AgentHarness& h = **started;
  const std::string policy_path = PolicyFile(h).string();
  const fs::path marker = h.scratch() / "marker";

  // Each send below waits first for the agent to log the policy. Without that wait the task could
  // reach the agent before it has read the edit.
  WritePolicy(h, "deny: [SCRIPT, AGENTUNINSTALL, REPOMIRROR]\n");
  ASSERT_TRUE(WaitForLog(h, "task policy " + policy_path +
                                " loaded: refused task types: SCRIPT, AGENTUNINSTALL, REPOMIRROR"))
      << h.AgentOutput();

  SimRun refused = h.Send("SCRIPT", ScriptWritingMarker(marker), "--message-id m-denied");
  ASSERT_EQ(refused.status, 0) << refused.err << h.AgentOutput();
  json res = ResultOf(refused);
  // A refusal still answers the server: code 20001, with the same messageId, type and uuid as a
  // run would have.
  EXPECT_EQ(res["code"], 20001) << refused.out;
  EXPECT_EQ(res["content"], "task type SCRIPT is refused by this host's policy (etc/policy.yaml)");
  EXPECT_EQ(res["messageId"], "m-denied");
  EXPECT_EQ(res["type"], 6);
  EXPECT_EQ(res["uuid"], h.uuid());
  EXPECT_FALSE(fs::exists(marker)) << "the refused script ran";
  auto trail = WaitForAcknowledged(h, "m-denied");
  // The trail has "dropped" in place of "started" and "finished". That dropped entry, at index 1,
  // carries the reason and the task type.
  EXPECT_EQ(EventsOf(trail),
            (std::vector<std::string>{"received", "dropped", "delivered", "acknowledged"}));
  ASSERT_GE(trail.size(), 2u);
  EXPECT_EQ(trail[1]["reason"], "policy");
  EXPECT_EQ(trail[1]["type"], "SCRIPT");

  // Allowed again by an edit of the file: the next task runs, with the agent still the same.
  WritePolicy(h, "deny: [AGENTUNINSTALL]\n");
  ASSERT_TRUE(
      WaitForLog(h, "task policy " + policy_path + " loaded: refused task types: AGENTUNINSTALL"))
      << h.AgentOutput();
  SimRun allowed = h.Send("SCRIPT", ScriptWritingMarker(marker), "--message-id m-allowed");
  ASSERT_EQ(allowed.status, 0) << allowed.err << h.AgentOutput();
  EXPECT_EQ(ResultOf(allowed)["code"], 0) << allowed.out;
  EXPECT_EQ(ResultOf(allowed)["data"]["stdout"], "done\n");
  EXPECT_TRUE(fs::exists(marker));
  // Removed so that the absence checks that follow mean something.
  fs::remove(marker);

  // A file the agent cannot parse, found at start: every type is refused, listed or not.
  ASSERT_TRUE(h.StopAgent(SIGTERM).ok());
  // The bracket is never closed, so the file cannot be parsed. The agent is stopped before the
  // write, so it meets the file at start, not on a reload.
  WritePolicy(h, "deny: [SCRIPT\n");
  ASSERT_TRUE(h.StartAgent().ok()) << h.AgentOutput();
  ASSERT_TRUE(WaitForLog(h, "task policy " + policy_path + " not valid, every task is refused: "))
      << h.AgentOutput();
  const std::string closed =
      " is refused: this host's policy (etc/policy.yaml) is not valid, so every task is refused";
  SimRun script = h.Send("SCRIPT", ScriptWritingMarker(marker), "--message-id m-closed");
  ASSERT_EQ(script.status, 0) << script.err << h.AgentOutput();
  EXPECT_EQ(ResultOf(script)["code"], 20001);
  EXPECT_EQ(ResultOf(script)["content"], "task type SCRIPT" + closed);
  EXPECT_FALSE(fs::exists(marker));
  // MONITORSCRIPT was never listed in any policy. It is refused anyway, which shows the invalid
  // file refuses every type.
  SimRun monitor =
      h.Send("MONITORSCRIPT", ScriptWritingMarker(marker), "--message-id m-closed-monitor");
  ASSERT_EQ(monitor.status, 0) << monitor.err << h.AgentOutput();
  EXPECT_EQ(ResultOf(monitor)["code"], 20001);
  EXPECT_EQ(ResultOf(monitor)["content"], "task type MONITORSCRIPT" + closed);
  EXPECT_FALSE(fs::exists(marker));
  auto closed_trail = WaitForAcknowledged(h, "m-closed-monitor");
  ASSERT_GE(closed_trail.size(), 2u);
  EXPECT_EQ(closed_trail[1]["reason"], "policy");

  // The administrator sees why: the status names the file's error.
  ProgramRun status = RunProgram({OSKA_AGENT_BIN, "status", "--json"},
                                 {{"OSKA_AGENT_HOME", h.home().string()}}, "", 20s);
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  // Parsed without the non-throwing flag, so output that is not JSON ends the test with an
  // exception.
  const auto policy = nlohmann::json::parse(status.out)["policy"];
  EXPECT_EQ(policy["ok"], false) << status.out;
  EXPECT_EQ(policy["refusesAll"], true) << status.out;
  EXPECT_FALSE(policy["error"].get<std::string>().empty()) << status.out;
}

TEST(AuditTrail, RoundTripIsRecordedInOrderWithoutAnythingOfTheTask) {
  auto started = AgentHarness::Start({.cipher = true});
  ASSERT_TRUE(started.ok()) << started.error().text();
  AgentHarness& h = **started;

  // The script prints only the byte count of its parameter. Each probe is a unique string, so
  // finding it in the audit log can only mean it leaked.
  const std::string script = "echo \"$1\" | wc -c; echo audit-probe-script-7f3a";
  const std::string param = "audit-probe-param-91c2";
  const std::string password = "audit-probe-password-5e8d";
  nlohmann::ordered_json body{{"script", base::Base64Encode(script)},
                              {"param", {param}},
                              {"executeUser", ""},
                              {"executeDirectory", ""},
                              {"envParams", {{"DB_PASSWORD", password}}},
                              {"timeout", 30}};
  SimRun r = h.Send("SCRIPT", body.dump(), "--message-id m-audit");
  ASSERT_EQ(r.status, 0) << r.err << h.AgentOutput();
  ASSERT_EQ(ResultOf(r)["code"], 0) << r.out;

  auto trail = WaitForAcknowledged(h, "m-audit");
  // Index 0 is "received", 2 is "finished" (code, shards, duration) and 3 is "delivered" (shards).
  // The checks that follow rely on these positions.
  ASSERT_EQ(EventsOf(trail), (std::vector<std::string>{"received", "started", "finished",
                                                       "delivered", "acknowledged"}))
      << ReadFile(AuditLog(h));
  EXPECT_EQ(trail[0]["type"], "SCRIPT");
  EXPECT_EQ(trail[0]["topic"], "agent/" + h.uuid());
  EXPECT_EQ(trail[2]["code"], 0);
  EXPECT_EQ(trail[2]["shards"], 1);
  EXPECT_GE(trail[2]["durationMs"].get<std::int64_t>(), 0);
  EXPECT_EQ(trail[3]["shards"], 1);
  for (const auto& line : trail) EXPECT_TRUE(line["time"].is_string()) << line;

  const std::string audit = ReadFile(AuditLog(h));
  // Checks the script's text, its base64 form as sent, the parameter and the environment value
  // alike.
  for (const std::string& secret :
       {std::string("audit-probe-script-7f3a"), base::Base64Encode(script), param, password}) {
    EXPECT_EQ(audit.find(secret), std::string::npos) << secret << " in\n" << audit;
  }
  struct stat st {};
  ASSERT_EQ(::stat(AuditLog(h).c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so the file must be exactly owner
  // read/write with nothing else set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace oska::testing
