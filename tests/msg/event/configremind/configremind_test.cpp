/*
 * Checks the ConfigRemind handler and the reminder task that follows it. The handler writes
 * settings into the host files, answers each item as a success or failure, and records the change
 * time in var/task.tm with mode 0600. Each handler runs on the fixture's FakeClock, so the
 * recorded time is known. The reminder then tells the terminals to reboot until uptime shows a
 * boot after that time, and then removes the file.
 */
#include "msg/event/configremind/configremind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "support/config_host.h"
#include "support/handler_kit.h"
#include "support/pty.h"
#include "task/remind.h"

namespace oska::event::configremind {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// tm_isdst = -1 lets mktime decide daylight saving, so the recorded text matches these fields. For
// example, 2024-03-05 14:07:09 is recorded as "20240305140709".
base::WallTime LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ConfigRemindTest : public ::testing::Test {
 protected:
  ConfigRemindTest() {
    testing::WriteCatalogueHost(kit_.host_root());
    kit_.runner->Permissive();  // relies on commands it does not answer succeeding
  }

  // Each call builds a new handler on the fixture's clock, while the kit's host and agent files
  // persist between calls.
  testing::TaskAnswer Run(const std::string& body) {
    HandlerDeps deps = kit_.Deps();
    deps.clock = &clock_;
    auto handler = kit_.Make<ConfigRemind>(deps);
    return testing::RunTask(*handler, body);
  }
  std::filesystem::path TaskTime() const { return kit_.AgentPath("var/task.tm"); }

  testing::HandlerKit kit_;
  base::FakeClock clock_{LocalTime(2024, 3, 5, 14, 7, 9)};
};

TEST_F(ConfigRemindTest, WritesTheSettingsAndRecordsTheTimeOfTheChange) {
  auto a = Run(R"({"security":{"login":{"PASS_MAX_DAYS":"90"}}})");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_EQ(a.result.Type, CONFIGREMIND);
  EXPECT_EQ(a.result.Content, "Success : \nlogin security: [PASS_MAX_DAYS]\nFailure : \n");
  // The answer's data shows 99999 even though the file now holds 90.
  EXPECT_EQ(a.result.Data["security"]["login"]["PASS_MAX_DAYS"], "99999");
  EXPECT_EQ(testing::ReadFile(kit_.HostPath("/etc/login.defs")), "PASS_MAX_DAYS 90\n");

  EXPECT_EQ(testing::ReadFile(TaskTime()), "20240305140709\n");
  struct stat st {};
  ASSERT_EQ(::stat(TaskTime().c_str(), &st), 0);
  // task.tm is written with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kit_.logs.WithPrefix("remind config res: ").size(), 1u);
}

TEST_F(ConfigRemindTest, ALaterChangeReplacesTheRecordedTimeEvenWhenEveryItemFailed) {
  Run("{}");
  // 25 hours after 14:07:09 on 5 March is 15:07:09 on 6 March, which is recorded as
  // "20240306150709".
  clock_.Advance(std::chrono::hours(25));
  // An unknown app and a non-object section both fail, yet the recorded time is still replaced.
  auto a = Run(R"({"app":{"nosuch":{"x":1}},"security":{"sshd":"not an object"}})");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_THAT(a.result.Content, HasSubstr("nosuch app: [x] - process failed"));
  EXPECT_THAT(a.result.Content, HasSubstr("sshd security: [invalid config format] - err: "));
  EXPECT_EQ(testing::ReadFile(TaskTime()), "20240306150709\n");
}

TEST_F(ConfigRemindTest, NothingIsRecordedWhenTheReadFailsOrTheBodyIsBad) {
  // A JSON array body is refused, and the refusal is logged once at debug level.
  auto bad = Run("[]");
  EXPECT_EQ(bad.result.Code, 20402);
  EXPECT_THAT(bad.result.Content, StartsWith("解析JSON出错"));
  auto logged = kit_.logs.WithPrefix("解析JSON出错");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kDebug);
  // A value nested 100,000 levels deep is refused as it is read, not walked.
  auto deep = Run(R"({"app":{"limits":{"x":)" + std::string(100000, '[') +
                  std::string(100000, ']') + "}}}");
  EXPECT_EQ(deep.result.Code, 20402);
  EXPECT_EQ(deep.result.Content, "解析JSON出错json: body nested deeper than 64 levels:");
  // Neither refused body writes task.tm.
  EXPECT_FALSE(std::filesystem::exists(TaskTime()));

  std::filesystem::remove(kit_.HostPath("/etc/security/limits.conf"));
  // With limits.conf gone the read fails with 20001, and no time is recorded.
  auto a = Run(R"({"security":{"login":{"PASS_MAX_DAYS":"90"}}})");
  EXPECT_EQ(a.result.Code, 20001);
  EXPECT_FALSE(std::filesystem::exists(TaskTime()));
}

TEST_F(ConfigRemindTest, ATimeThatCannotBeRecordedFailsTheTaskButKeepsTheWrite) {
  // A directory where the file belongs: the rename over it fails.
  std::filesystem::create_directories(TaskTime());
  auto a = Run(R"({"security":{"login":{"PASS_MAX_DAYS":"90"}}})");
  EXPECT_EQ(a.result.Code, 20001);
  // The failure names task.tm, and the settings already written stay in login.defs.
  EXPECT_THAT(a.result.Content, HasSubstr("task.tm"));
  EXPECT_EQ(a.result.Data["security"]["login"]["PASS_MAX_DAYS"], "99999");
  EXPECT_EQ(testing::ReadFile(kit_.HostPath("/etc/login.defs")), "PASS_MAX_DAYS 90\n");
}

TEST_F(ConfigRemindTest, TheNextReminderPassTellsTheTerminalsUntilTheHostRebooted) {
  ASSERT_EQ(Run(R"({"security":{"login":{"PASS_MAX_DAYS":"90"}}})").result.Code, 0);

  testing::Pty pty;
  std::filesystem::create_directories(kit_.HostPath("/dev/pts"));
  // The pty is linked under the host root's /dev/pts by its number, so the reminder finds a
  // terminal to write to.
  std::filesystem::create_symlink(pty.path(), kit_.HostPath("/dev/pts") / pty.number());
  task::RemindEnv env{&clock_, kit_.agent_root(), kit_.host_root()};
  // Up for two days: the change came after the boot.
  testing::WriteHostFile(kit_.host_root(), "/proc/uptime", "172800.00 1.00\n");
  task::remindTask(env, kit_.logs.logger());
  EXPECT_THAT(pty.ReadSome(), HasSubstr("下发了需要重启的配置项，请重启"));
  EXPECT_TRUE(std::filesystem::exists(TaskTime()));

  // Ten minutes later, rebooted a minute ago.
  clock_.Advance(std::chrono::minutes(10));
  // 60 seconds of uptime puts the boot after the change recorded ten minutes earlier, so task.tm
  // is removed and nothing reaches the terminal within 300 ms.
  testing::WriteHostFile(kit_.host_root(), "/proc/uptime", "60.00 1.00\n");
  task::remindTask(env, kit_.logs.logger());
  EXPECT_FALSE(std::filesystem::exists(TaskTime()));
  EXPECT_EQ(pty.ReadSome(std::chrono::milliseconds(300)), "");
}

}  // namespace
}  // namespace oska::event::configremind
