// Task types through the real agent, a real broker and the simulator as the server: one table of
// type, body and the answer code the server gets. The bodies are chosen so that each task ends
// at a step that touches nothing outside the agent's private roots: a body that does not decode,
// a host file missing below the private host root, a target that does not exist. The two
// placeholder types never start, so the server gets no answer; the agent keeps running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_harness.h"

namespace oska::testing {
namespace {

using nlohmann::json;

struct TypeCase {
  const char* type;  // as the simulator names it
  std::int64_t code;
  std::string body;
  std::int64_t answer;  // -1: no answer within `timeout_s`
  int timeout_s = 30;
};

std::string Nested(int levels) {
  return R"({"app":{"systemd":{"x":)" + std::string(levels - 3, '[') +
         std::string(levels - 3, ']') + "}}}";
}

TEST(AllTypesEndToEnd, EachTypeAnswersTheServerWithItsCode) {
  auto h = AgentHarness::Start({});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const std::string missing = ((*h)->scratch() / "no-such-dir").string();
  const std::vector<TypeCase> cases = {
      // No catalogue file below the private host root: the read fails before anything runs.
      {"CONFIG_DIFF", 2, "{}", 20001},
      {"REGISTER", 12, "{}", 20001},
      // A value nested beyond the body decoder's limit (1,000 levels: the simulator itself
      // walks the body it sends; 100,000 once killed the agent, again at every restart).
      {"WRITECONFIG", 3, Nested(1000), 20402},
      {"CONFIGREMIND", 7, Nested(1000), 20402},
      // A field of the wrong kind: the type's bad-body answer.
      {"AGENTUPDATE", 9, R"({"preScrips": 1})", 20401},
      {"AGENTUNINSTALL", 10, R"({"uninstallMonitor": 1})", 20402},
      {"REPOMIRROR", 16,
       json{{"rsyncUser", "mirror"},
            {"webVip", "127.0.0.1"},
            {"rsyncModule", "my repo"},
            {"directoryPath", missing},
            {"password", "cA=="},
            {"bandwidth", 1},
            {"timeout", 5}}
           .dump(),
       20003},
      {"SCRIPT", 6, ScriptBody("true"), 0},
      {"PATCHREMIND", 8, "{}", -1, 5},
      {"SPUPGRADE", 13, "{}", -1, 5},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body.substr(0, 80));
    SimRun r = (*h)->Send(c.type, c.body, "", c.timeout_s);
    if (c.answer < 0) {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_FALSE(ResultOf(r).is_object()) << r.out;
      ASSERT_TRUE((*h)->AgentAlive()) << (*h)->AgentOutput();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
    json res = ResultOf(r);
    ASSERT_TRUE(res.is_object()) << r.out;
    EXPECT_EQ(res["code"], c.answer) << r.out.substr(0, 400);
    EXPECT_EQ(res["type"], c.code);
    EXPECT_EQ(res["uuid"], (*h)->uuid());
    ASSERT_TRUE((*h)->AgentAlive()) << (*h)->AgentOutput();
  }
}

}  // namespace
}  // namespace oska::testing
