// The status answer: requests it understands, the object built from the agent's views, the
// audit tail, and the text the command prints.
#include "control/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/scoped.h"

namespace oska::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// ParseRequest trims surrounding whitespace and is case-sensitive. A count that is zero, negative,
// not a number or too large gets the range message. A missing count, another word or any other
// text gets the form message.
TEST(StatusRequest, ParsesTheTwoFormsAndRefusesTheRest) {
  struct Case {
    std::string line;
    // 0 means plain status, and -1 marks a refused line.
    int audit;  // -1: refused
    const char* error;
  };
  const Case cases[] = {
      {"status", 0, ""},
      {"  status\t", 0, ""},
      {"status audit 1", 1, ""},
      {"status audit 1000", 1000, ""},
      {"status audit 0", -1, "malformed request: the audit line count must be 1 to 1000"},
      {"status audit 1001", -1, "malformed request: the audit line count must be 1 to 1000"},
      {"status audit -3", -1, "malformed request: the audit line count must be 1 to 1000"},
      {"status audit 5x", -1, "malformed request: the audit line count must be 1 to 1000"},
      {"status audit 99999999999999999999", -1,
       "malformed request: the audit line count must be 1 to 1000"},
      {"", -1, "malformed request: expected \"status\" or \"status audit N\""},
      {"status audit", -1, "malformed request: expected \"status\" or \"status audit N\""},
      {"status now", -1, "malformed request: expected \"status\" or \"status audit N\""},
      {"STATUS", -1, "malformed request: expected \"status\" or \"status audit N\""},
      {"{\"cmd\":\"status\"}", -1, "malformed request: expected \"status\" or \"status audit N\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseRequest(c.line);
    if (c.audit < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->audit_lines, c.audit);
    }
  }
}

// A missing audit log is success with no lines. Otherwise the last N lines come back oldest first,
// including a final line that has no newline yet: with 11 lines, asking for 3 gives 9, 10 and 11,
// and asking for 100 gives all 11.
TEST(AuditTail, GivesTheLastLinesOldestFirst) {
  TempDir dir;
  const fs::path log = dir.path() / "audit.log";
  auto tail = ReadAuditTail(log, 5);
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  EXPECT_TRUE(tail->empty()) << "a missing file has no lines";

  {
    std::ofstream out(log);
    for (int i = 1; i <= 10; ++i) out << "{\"n\":" << i << "}\n";
    out << "{\"n\":11}";  // the line being written has no end yet
  }
  tail = ReadAuditTail(log, 3);
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  EXPECT_EQ(*tail, (std::vector<std::string>{"{\"n\":9}", "{\"n\":10}", "{\"n\":11}"}));
  tail = ReadAuditTail(log, 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 11u);
  EXPECT_EQ(tail->front(), "{\"n\":1}");
}

TEST(AuditTail, ReadsABoundedEndOfAHugeFileAndNeverAPartLine) {
  TempDir dir;
  const fs::path log = dir.path() / "audit.log";
  {
    // 6 MiB of 1 KiB lines, more than one request reads, and lines across chunk borders.
    std::ofstream out(log);
    const std::string pad(1000, 'p');
    // Each line is 6 digits, a space and 1000 pad bytes, 1007 bytes before its newline; 6144 lines
    // come to about 6 MiB, and the last 1000 are numbered 5144 to 6143.
    for (int i = 0; i < 6 * 1024; ++i) out << fmt::format("{:06} {}\n", i, pad);
  }
  auto tail = ReadAuditTail(log, 1000);
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  ASSERT_EQ(tail->size(), 1000u);
  EXPECT_EQ(tail->back().substr(0, 6), "006143");
  EXPECT_EQ(tail->front().substr(0, 6), "005144");
  for (const auto& line : *tail) ASSERT_EQ(line.size(), 1007u);

  // Only 4 MiB are read: the oldest lines asked for are not there, and no cut line is.
  std::ofstream(log, std::ios::trunc) << std::string(5 << 20, 'x') << "\nlast\n";
  tail = ReadAuditTail(log, 10);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, std::vector<std::string>{"last"});
}

// Every time is set relative to the fake clock's now, so ages come out exact: started 125 s ago
// gives uptime_s 125, and the broker and heartbeat views give 60 and 30.
StatusSources FakeSources(base::FakeClock& clock) {
  const base::WallTime now = clock.Now();
  StatusSources s;
  s.clock = &clock;
  s.version = "0.1.0";
  s.commit = "abc123";
  s.reported_version = "1.0.0";
  s.started = now - 125s;
  s.pid = 4242;
  s.broker = [now] {
    return std::optional<BrokerView>(BrokerView{"connected", now - 60s, "cid-1", "agent/u-1"});
  };
  s.tasks = [now] {
    // The tasks are listed newest first, so the test shows that BuildStatus puts the oldest first.
    return std::vector<TaskView>{
        {"m-new", 4, "PATCHINSTALL", "waiting", 0, now - 2s},
        {"m-old", 6, "SCRIPT", "running", 0, now - 3700s},
    };
  };
  s.queue_length = [] { return std::int64_t{1}; };
  s.stored_results = [] { return base::Result<StoredResultsView>(StoredResultsView{2, 7}); };
  s.heartbeat = [now] {
    return std::optional<HeartbeatView>(
        HeartbeatView{now - 30s, false, "All attempts fail:\n#1: refused"});
  };
  s.pool = [] { return PoolView{5, 1}; };
  return s;
}

// BuildStatus emits its keys in a fixed order, and tasks_total counts the tasks it lists.
TEST(StatusObject, CarriesEverySectionInItsOrder) {
  base::FakeClock clock;
  StatusSources s = FakeSources(clock);
  TempDir dir;
  s.audit_log = dir.path() / "audit.log";
  std::ofstream(s.audit_log) << "{\"event\":\"received\"}\n{\"event\":\"started\"}\n";

  Json status = BuildStatus(s, {});
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "broker", "tasks", "tasks_total",
                                            "queue_length", "results", "heartbeat", "pool"}));
  EXPECT_EQ(status["agent"]["version"], "0.1.0");
  EXPECT_EQ(status["agent"]["commit"], "abc123");
  EXPECT_EQ(status["agent"]["reported_version"], "1.0.0");
  EXPECT_EQ(status["agent"]["pid"], 4242);
  EXPECT_EQ(status["agent"]["uptime_s"], 125);
  EXPECT_EQ(status["broker"]["state"], "connected");
  EXPECT_EQ(status["broker"]["for_s"], 60);
  EXPECT_EQ(status["broker"]["client_id"], "cid-1");
  EXPECT_EQ(status["broker"]["topic"], "agent/u-1");
  ASSERT_EQ(status["tasks"].size(), 2u);
  EXPECT_EQ(status["tasks"][0]["id"], "m-old") << "oldest first";
  EXPECT_EQ(status["tasks"][0]["type"], "SCRIPT");
  EXPECT_EQ(status["tasks"][0]["type_code"], 6);
  EXPECT_EQ(status["tasks"][0]["state"], "running");
  EXPECT_EQ(status["tasks"][0]["age_s"], 3700);
  EXPECT_EQ(status["tasks_total"], 2);
  EXPECT_EQ(status["queue_length"], 1);
  EXPECT_EQ(status["results"], (Json{{"awaiting_ack", 2}, {"shards", 7}}));
  EXPECT_EQ(status["heartbeat"]["ok"], false);
  EXPECT_EQ(status["heartbeat"]["age_s"], 30);
  EXPECT_EQ(status["heartbeat"]["error"], "All attempts fail:\n#1: refused");
  EXPECT_EQ(status["pool"], (Json{{"capacity", 5}, {"running", 1}}));

  // A policy provider and an audit request add their sections at the end.
  s.policy = [] { return Json{{"deny", {"SCRIPT"}}}; };
  // policy and audit are added only when a policy provider is set or audit lines are asked for,
  // and audit always comes last.
  status = BuildStatus(s, {.audit_lines = 1});
  EXPECT_EQ(status["policy"], (Json{{"deny", {"SCRIPT"}}}));
  // With one audit line asked for, only the last of the two log lines is included, as a raw
  // string.
  EXPECT_EQ(status["audit"], (Json{"{\"event\":\"started\"}"}));
  EXPECT_EQ(std::prev(status.end()).key(), "audit");
}

// Providers that are not set give null for broker and heartbeat and an empty array for tasks. A
// failing stored-results source becomes an object holding its error text. An audit log that does
// not exist gives an empty audit array and no audit_error key.
TEST(StatusObject, MissingPartsAreNullAndFailuresAreShown) {
  base::FakeClock clock;
  StatusSources s;
  s.clock = &clock;
  s.started = clock.Now();
  s.stored_results = [] { return base::Result<StoredResultsView>(base::Error("leveldb: closed")); };
  s.audit_log = "/nonexistent/audit.log";
  Json status = BuildStatus(s, {.audit_lines = 5});
  EXPECT_TRUE(status["broker"].is_null());
  EXPECT_TRUE(status["heartbeat"].is_null());
  EXPECT_EQ(status["tasks"], Json::array());
  EXPECT_EQ(status["results"], (Json{{"error", "leveldb: closed"}}));
  EXPECT_FALSE(status.contains("policy"));
  EXPECT_EQ(status["audit"], Json::array());
  EXPECT_FALSE(status.contains("audit_error"));
}

// StatusHandler parses each request and answers a parse failure with an object holding only the
// error, not the status.
TEST(StatusHandler, AnswersAMalformedRequestWithAnErrorObject) {
  base::FakeClock clock;
  RequestHandler handler = StatusHandler(FakeSources(clock));
  EXPECT_EQ(handler("status please"),
            (Json{{"error", "malformed request: expected \"status\" or \"status audit N\""}}));
  // The explicit length 12 keeps the NUL inside the string, and the request is refused.
  EXPECT_EQ(handler(std::string("status\0audit", 12)).count("error"), 1u);
  EXPECT_TRUE(handler("status").contains("agent"));
}

// FormatStatusText writes one labelled line per section: 125 s of uptime prints as 2m05s, the
// newline in the heartbeat error becomes a space, and the ESC byte in the task id becomes '?'.
TEST(StatusText, ShowsEachSectionForPeopleAndNoControlCharacters) {
  base::FakeClock clock;
  StatusSources s = FakeSources(clock);
  const base::WallTime now = clock.Now();
  s.tasks = [now] {
    return std::vector<TaskView>{{"m-\x1b[2Jx", 6, "SCRIPT", "running", 0, now - 75s}};
  };
  const std::string text = FormatStatusText(BuildStatus(s, {}));
  for (const char* part :
       {"oska-agent 0.1.0 (commit abc123), pid 4242, up 2m05s", "Reported version: 1.0.0",
        "Broker:     connected since ", "Client ID:  cid-1", "Topic:      agent/u-1",
        "Heartbeat:  failed at ", "(30s ago): All attempts fail: #1: refused",
        "Pool:       capacity 5, running 1", "Queue:      1 waiting",
        "Results:    2 awaiting acknowledgement (7 shards)", "Tasks:      1"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_NE(text.find("m-?[2Jx  SCRIPT  running  1m15s"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Negative values clamp to 0s. Below a minute only seconds print, below an hour minutes and
// two-digit seconds, below a day hours and two-digit minutes, then days and hours: 90000 s is
// 86400 + 3600, so 1d1h.
TEST(StatusText, HumanDurations) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0s"},       {0, "0s"},       {59, "59s"},       {60, "1m00s"},
      {3599, "59m59s"}, {3600, "1h00m"}, {86399, "23h59m"}, {90000, "1d1h"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(HumanDuration(secs), text) << secs;
}

}  // namespace
}  // namespace oska::control
