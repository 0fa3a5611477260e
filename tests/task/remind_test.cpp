/*
 * Tests the reboot reminder. A task file under the agent root holds a fourteen-digit time on its
 * first line. While that time is after the host's boot time, every numbered terminal under dev/pts
 * is sent a reminder, and pkg_task.tm gets a different text from task.tm. Boot time comes from
 * FakeClock's now and proc/uptime under a temporary host root, so tests set both. Pty supplies
 * real pseudo-terminals linked into that root. Once the boot time is at or after the recorded
 * time, the file is removed and nothing is shown.
 */
#include "task/remind.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "support/config_host.h"
#include "support/log_capture.h"
#include "support/pty.h"
#include "support/scoped.h"

namespace oska::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Converts a local calendar time: year and month become tm's offsets, and tm_isdst = -1 lets
// mktime decide daylight saving.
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

using testing::Pty;

class RemindTest : public ::testing::Test {
 protected:
  RemindTest() {
    env_.clock = &clock_;
    env_.agent_root = agent_.path();
    env_.host_root = host_.path();
    fs::create_directories(host_.path() / "dev/pts");
    fs::create_directories(agent_.path() / "var");
    // Booted one hour ago, at 13:07:09.
    testing::WriteHostFile(host_.path(), "/proc/uptime", "3600.97 7000.10\n");
  }

  // Makes `pty` one of the host's terminals.
  void Attach(const Pty& pty) {
    // The link is named by the pty's number, like a real entry in dev/pts.
    fs::create_symlink(pty.path(), host_.path() / "dev/pts" / pty.number());
  }
  fs::path TaskFile(std::string_view name = "task.tm") { return agent_.path() / "var" / name; }
  void WriteTaskFile(const std::string& content, std::string_view name = "task.tm") {
    testing::WriteHostFile(agent_.path(), "/var/" + std::string(name), content);
  }

  // Declared before env_, which stores a pointer to it.
  base::FakeClock clock_{LocalTime(2024, 3, 5, 14, 7, 9)};
  testing::TempDir agent_{"oska-home"};
  testing::TempDir host_{"oska-host"};
  testing::LogCapture logs_;
  RemindEnv env_;
};

TEST_F(RemindTest, TheBootTimeIsNowLessTheWholeSecondsOfUptime) {
  // 14:07:09 less 3600 whole seconds gives 13:07:09. The .97 is dropped, not rounded, which would
  // have given 13:07:08.
  auto boot = getSystemTime(env_);
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  EXPECT_EQ(*boot, LocalTime(2024, 3, 5, 13, 7, 9));

  // Unparsable uptime logs the failure prefix once, and the pass ends.
  testing::WriteHostFile(host_.path(), "/proc/uptime", "garbage\n");
  remindTask(env_, logs_.logger());
  EXPECT_EQ(logs_.WithPrefix("获取系统时间失败: ").size(), 1u);
}

TEST_F(RemindTest, BeforeARebootEveryTerminalIsRemindedAtStartAndEveryThirtyMinutes) {
  Pty a, b;
  Attach(a);
  Attach(b);
  // Only the first line counts: 13:30:00 is after the 13:07:09 boot, so a reboot is still pending.
  WriteTaskFile("20240305133000\nanything after the first line\n");
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  // Registration reminds at once, before any clock advance.
  auto reminders = RegisterRemindTakMust(logs_.logger(), stop, env_);

  EXPECT_THAT(a.ReadSome(), HasSubstr(std::string(kConfigRemindText)));
  EXPECT_THAT(b.ReadSome(), HasSubstr(std::string(kConfigRemindText)));
  ASSERT_TRUE(testing::Eventually([&] { return clock_.Sleepers("remind") == 1; }));
  // Half an hour later, with the host still up since 13:07:09.
  testing::WriteHostFile(host_.path(), "/proc/uptime", "5400.50 9000.00\n");
  clock_.Advance(kRemindInterval);
  EXPECT_THAT(a.ReadSome(), HasSubstr(std::string(kConfigRemindText)));
  EXPECT_THAT(b.ReadSome(), HasSubstr(std::string(kConfigRemindText)));
  EXPECT_TRUE(fs::exists(TaskFile()));
  // No package change was made: that file is simply absent.
  EXPECT_FALSE(logs_.WithPrefix("未找到任务文件: " + TaskFile("pkg_task.tm").string()).empty());
  cancel();
  reminders->Stop();
}

TEST_F(RemindTest, AfterARebootTheFileIsRemovedAndNothingIsShown) {
  Pty a;
  Attach(a);
  // The boot time is 13:07:09: a change at or before it has taken effect.
  for (const char* when : {"20240305130000", "20240305130709"}) {
    SCOPED_TRACE(when);
    WriteTaskFile(std::string(when) + "\n", "pkg_task.tm");
    remindTask(env_, logs_.logger());
    EXPECT_FALSE(fs::exists(TaskFile("pkg_task.tm")));
    EXPECT_THAT(a.ReadSome(300ms), IsEmpty());
  }
}

TEST_F(RemindTest, APackageChangeHasItsOwnText) {
  Pty a;
  Attach(a);
  // 14:00:00 is after boot, so the package text alone is shown.
  WriteTaskFile("20240305140000\n", "pkg_task.tm");
  remindTask(env_, logs_.logger());
  std::string shown = a.ReadSome();
  EXPECT_THAT(shown, HasSubstr(std::string(kPkgRemindText)));
  EXPECT_THAT(shown, ::testing::Not(HasSubstr(std::string(kConfigRemindText))));
}

TEST_F(RemindTest, AFileWithoutAValidTimeIsKeptAndLogged) {
  Pty a;
  Attach(a);
  // Empty, ten digits, month 13, and separators: each fails to parse, and the file is kept and
  // logged.
  for (const char* content : {"", "2024030514", "20241305140000\n", "2024-03-05 14:00"}) {
    SCOPED_TRACE(content);
    WriteTaskFile(content);
    remindTask(env_, logs_.logger());
    EXPECT_TRUE(fs::exists(TaskFile()));
  }
  auto logged = logs_.WithPrefix("时间格式解析失败 [");
  ASSERT_EQ(logged.size(), 4u);
  // The brackets hold the file's content, empty in the first case.
  EXPECT_THAT(logged[0].message, ::testing::StartsWith("时间格式解析失败 []: "));
  EXPECT_EQ(logged[0].level, log::Level::kDebug);
  EXPECT_THAT(a.ReadSome(300ms), IsEmpty());
}

TEST_F(RemindTest, WithoutTerminalsNothingIsShownAndTheFileStays) {
  // dev/pts exists but holds no terminal; the file stays for a later pass.
  WriteTaskFile("20240305140000\n");
  remindTask(env_, logs_.logger());
  EXPECT_TRUE(fs::exists(TaskFile()));

  // Without the directory, the read failure is logged and the file still stays.
  fs::remove_all(host_.path() / "dev/pts");
  remindTask(env_, logs_.logger());
  EXPECT_EQ(logs_.WithPrefix("无法读取 /dev/pts: ").size(), 1u);
  EXPECT_TRUE(fs::exists(TaskFile()));
}

TEST_F(RemindTest, AStoppedTerminalDoesNotHoldUpTheOthers) {
  Pty stopped, live;
  stopped.StopOutput();
  Attach(stopped);
  Attach(live);
  WriteTaskFile("20240305140000\n");
  WriteTaskFile("20240305140000\n", "pkg_task.tm");
  // Runs on another thread so that a blocked write shows as a timeout instead of hanging the test.
  auto pass = std::async(std::launch::async, [&] { remindTask(env_, logs_.logger()); });
  const auto status = pass.wait_for(10s);
  // A write stuck on the stopped terminal finishes once its output resumes, so that a failing
  // run still ends.
  if (status != std::future_status::ready) stopped.ResumeOutput();
  ASSERT_EQ(status, std::future_status::ready) << "a terminal write blocked";
  std::string shown = live.ReadSome();
  EXPECT_THAT(shown, HasSubstr(std::string(kConfigRemindText)));
  EXPECT_THAT(shown, HasSubstr(std::string(kPkgRemindText)));
}

TEST_F(RemindTest, OnlyCharacterDevicesNamedByDigitsAreWritten) {
  Pty a;
  // Not named by digits, so it is skipped although it is a real terminal.
  fs::create_symlink(a.path(), host_.path() / "dev/pts/ptmx-like");
  testing::WriteHostFile(host_.path(), "/dev/pts/7", "a plain file\n");
  auto ttys = getTTYs(env_, logs_.logger());
  // The plain file named 7 is listed, so the name filter is in getTTYs. The character-device check
  // is in WriteToTerminal, which refuses and leaves the content as it was.
  ASSERT_EQ(ttys, std::vector<fs::path>{host_.path() / "dev/pts/7"});
  EXPECT_FALSE(WriteToTerminal(ttys[0], "x").ok());
  EXPECT_EQ(testing::ReadFile(ttys[0]), "a plain file\n");
}

}  // namespace
}  // namespace oska::task
