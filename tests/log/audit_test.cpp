/*
 * Checks the audit trail: AuditLine turns each event built by the audit:: helpers into one JSON
 * line, with the time first, then fixed keys in a fixed order. AuditRotateOptions derives the
 * audit file's rotation settings from the agent's log configuration. FileAuditSink appends those
 * lines through a rotating writer and reports its own failures to the agent log. The tests fix the
 * time with kAt and a FakeClock so that lines can be compared byte for byte.
 */
#include "log/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-16T05:31:07.042Z
const base::WallTime kAt = base::WallTime(std::chrono::seconds(1797399067)) + 42ms;

// Each case pairs an event with its exact expected line. The second "finished" case shows that an
// absent code drops the "code" key entirely rather than writing a null value.
TEST(AuditLine, EveryEventHasItsFixedForm) {
  struct Case {
    const char* name;
    AuditEvent event;
    std::string line;
  };
  const std::string head = R"({"time":"2026-12-16T05:31:07.042Z",)";
  const std::vector<Case> cases = {
      {"received", audit::Received("m1", "SCRIPT", "agent/u1"),
       head + R"("event":"received","messageId":"m1","type":"SCRIPT","topic":"agent/u1"})"},
      {"started", audit::Started("m1", "SCRIPT"),
       head + R"("event":"started","messageId":"m1","type":"SCRIPT"})"},
      {"finished", audit::Finished("m1", "SCRIPT", 20001, 1234ms, 3),
       head + R"("event":"finished","messageId":"m1","type":"SCRIPT","code":20001,)"
              R"("durationMs":1234,"shards":3})"},
      {"finished, answer without a code", audit::Finished("m1", "SCRIPT", std::nullopt, 5ms, 1),
       head + R"("event":"finished","messageId":"m1","type":"SCRIPT","durationMs":5,"shards":1})"},
      {"failed", audit::Failed("m1", "PATCHINSTALL", 0ms),
       head + R"("event":"failed","messageId":"m1","type":"PATCHINSTALL","durationMs":0})"},
      {"delivered", audit::Delivered("m1", "SCRIPT", 2),
       head + R"("event":"delivered","messageId":"m1","type":"SCRIPT","shards":2})"},
      {"acknowledged", audit::Acknowledged("m1"),
       head + R"("event":"acknowledged","messageId":"m1"})"},
      {"dropped", audit::Dropped("m1", "SCRIPT", kDropPolicy),
       head + R"("event":"dropped","messageId":"m1","type":"SCRIPT","reason":"policy"})"},
      {"dropped, repeats", audit::Dropped("m1", "REGISTER", kDropRepeatLimit),
       head + R"("event":"dropped","messageId":"m1","type":"REGISTER","reason":"repeat limit"})"},
      // The server's ID is written as JSON, whatever it holds.
      {"ID with quotes and bad bytes", audit::Started("a\"b\n\xff", "SCRIPT"),
       head + R"("event":"started","messageId":"a\"b\n)"
              "\xEF\xBF\xBD"
              R"(","type":"SCRIPT"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AuditLine ends every record with a newline, so each event occupies exactly one line of the
    // file.
    EXPECT_EQ(AuditLine(c.event, kAt), c.line + "\n");
  }
}

// The time is rendered in UTC however the process time zone is set.
TEST(AuditLine, TimeIsUtcWhateverTheLocalZone) {
  std::string line;
  {
    // The C library reads TZ only when tzset runs, so it is called after the change. It is called
    // again once ScopedEnv has restored TZ, so later tests see the original zone.
    testing::ScopedEnv tz("TZ", "Asia/Tokyo");
    ::tzset();
    line = AuditLine(audit::Acknowledged("m"), kAt);
  }
  ::tzset();
  // rfind with a start position of 0 matches only at the beginning, so this is a prefix check.
  EXPECT_EQ(line.rfind(R"({"time":"2026-12-16T05:31:07.042Z")", 0), 0u) << line;
}

// The audit file lives under OSKA_AGENT_HOME, not beside AgentLogPath, which points elsewhere.
// Only size, backups, age and compression are taken from the log section.
TEST(AuditRotateOptions, TheAgentLogSettingsOnTheAuditFile) {
  testing::TempDir home;
  testing::ScopedEnv env("OSKA_AGENT_HOME", home.path().string());
  config::Log log;
  log.AgentLogPath = "/opt/oska-agent/var/log/logs/oska-agent.log";
  log.MaxSize = 7;
  log.MaxBackups = 3;
  log.MaxAge = 9;
  log.Compress = true;
  const RotateOptions o = AuditRotateOptions(&log);
  EXPECT_EQ(o.filename, home.path() / "var/log/audit.log");
  EXPECT_EQ(o.max_size_mb, 7);
  EXPECT_EQ(o.max_backups, 3);
  EXPECT_EQ(o.max_age_days, 9);
  EXPECT_TRUE(o.compress);
  // A null log section still yields the same audit path.
  EXPECT_EQ(AuditRotateOptions(nullptr).filename, home.path() / "var/log/audit.log");
}

TEST(FileAuditSink, ReportsAFailingFileOnceAndAppendsPrivateLinesOnceItWorks) {
  testing::TempDir dir;
  testing::LogCapture agent_log;
  base::FakeClock clock(kAt);
  const fs::path logs = dir.path() / "var/log";
  fs::create_directories(logs.parent_path());
  RotateOptions options;
  options.filename = logs / "audit.log";
  options.clock = &clock;
  FileAuditSink sink(options, agent_log.logger());

  // A file where the directory should be: every write fails, and the caller never notices.
  { std::ofstream(logs) << "in the way"; }
  // All five writes fail, because a file blocks the directory, yet only one error entry appears:
  // the failure is reported once per run of failures, not once per record.
  for (int i = 0; i < 5; ++i) sink.Record(audit::Started("m" + std::to_string(i), "SCRIPT"));
  auto errors = agent_log.WithPrefix("audit trail not written");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::kError);

  // Removing the blocking file lets the next Record create the directory; the recovery is logged
  // once.
  fs::remove(logs);
  sink.Record(audit::Received("m1", "SCRIPT", "agent/u"));
  sink.Record(audit::Dropped("m1", "SCRIPT", kDropPolicy));
  EXPECT_EQ(
      agent_log.WithPrefix("audit trail " + options.filename.string() + " written again").size(),
      1u);
  // Records that failed are not replayed later, so the file holds only the two lines written after
  // recovery.
  EXPECT_EQ(testing::ReadFile(options.filename),
            AuditLine(audit::Received("m1", "SCRIPT", "agent/u"), kAt) +
                AuditLine(audit::Dropped("m1", "SCRIPT", kDropPolicy), kAt));
  struct stat st {};
  ASSERT_EQ(::stat(options.filename.c_str(), &st), 0);
  // The file is created readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Exactly two entries in total: one error and one recovery notice.
  EXPECT_EQ(agent_log.Entries().size(), 2u);
}

}  // namespace
}  // namespace oska::log
