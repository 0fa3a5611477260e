/*
 * Checks the command-runner seam. The real runner hands each command to bash. It reports a nonzero
 * exit both as the code and as an "exit status N" error, and it treats a negative time-out as
 * already expired. The process-wide runner can be swapped for a recording double, and passing null
 * to the setter brings back a real runner.
 */
#include "process/cmd_runner.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oska::process {
namespace {

TEST(RealCmdRunnerTest, RunsThroughTheShellRunner) {
  RealCmdRunner runner;
  utils::CmdResult ok = runner.RunCmdSysctl("echo $0", 5);
  EXPECT_EQ(ok.std_out, "/bin/bash\n");
  utils::CmdResult failed = runner.RunCmdSysctl("exit 4", 5);
  EXPECT_EQ(failed.exit_code, 4);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "exit status 4");
  // A negative time-out has passed already, like zero.
  utils::CmdResult expired = runner.RunCmdSysctl("exit 0", -1);
  ASSERT_TRUE(expired.error);
  EXPECT_EQ(expired.error->text(), utils::kCmdTimeoutText);
}

class RecordingRunner : public CmdRunner {
 public:
  utils::CmdResult RunCmdSysctl(std::string_view command, std::int64_t timeout_seconds) override {
    lines.emplace_back(command);
    seconds.push_back(timeout_seconds);
    return {"recorded", "", 0, std::nullopt};
  }
  std::vector<std::string> lines;
  std::vector<std::int64_t> seconds;
};

TEST(CmdRunnerTest, ProcessWideRunnerCanBeReplaced) {
  ASSERT_NE(dynamic_cast<RealCmdRunner*>(GetCmdRunner().get()), nullptr);
  auto recording = std::make_shared<RecordingRunner>();
  SetCmdRunner(recording);
  utils::CmdResult r = GetCmdRunner()->RunCmdSysctl("systemctl restart x", 30);
  EXPECT_EQ(r.std_out, "recorded");
  EXPECT_EQ(recording->lines, std::vector<std::string>{"systemctl restart x"});
  EXPECT_EQ(recording->seconds, std::vector<std::int64_t>{30});
  // Resetting with null puts a real runner back, so later tests in the same binary see the default
  // again.
  SetCmdRunner(nullptr);
  EXPECT_NE(dynamic_cast<RealCmdRunner*>(GetCmdRunner().get()), nullptr);
}

}  // namespace
}  // namespace oska::process
