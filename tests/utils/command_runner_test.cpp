#include "utils/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/scoped.h"

namespace oska::utils {
namespace {

using oska::testing::ReadFile;
using oska::testing::ScopedEnv;
using oska::testing::TempDir;

// The scope's command line goes through the shell once and reaches the package command
// unchanged, quotes and all; the exit status and output are the command's own.
TEST(PackageScopeCommandTest, TheCommandRunsUnchangedInItsScope) {
  TempDir dir;
  ScopedEnv log_file("OSKA_FAKE_LOG", dir.File("commands.log"));
  ScopedEnv path("PATH", std::string(OSKA_FAKES_DIR) + ":/usr/bin:/bin");
  const std::string command = "echo \"it's $((1 + 2))\"; echo 'a  b' >&2; exit 3";
  CmdResult r = RunCmdSysctl(PackageScopeCommand(command, "oska-agent-pkg-1-2"), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "exit status 3");
  EXPECT_EQ(r.std_out, "it's 3\n");
  EXPECT_EQ(r.std_err, "a  b\n");
  EXPECT_EQ(
      ReadFile(dir.path() / "commands.log"),
      "systemd-run --scope --quiet --collect --unit=oska-agent-pkg-1-2 --description=oska-agent "
      "package transaction -- /bin/bash -c " +
          command + "\n");
}

}  // namespace
}  // namespace oska::utils
