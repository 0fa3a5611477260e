// A stop of the agent during a package transaction: the transaction runs to its own end and its
// task gets the transaction's real outcome, not a kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/context.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "utils/command_runner.h"

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;
using oska::testing::Eventually;
using oska::testing::ReadFile;
using oska::testing::ScopedEnv;
using oska::testing::TempDir;
using ::testing::HasSubstr;

// A `dnf` on PATH that says it started, then holds until the test writes "go" to `release`,
// then answers as a finished transaction does.
void WriteHeldDnf(const fs::path& bin, const fs::path& started, const fs::path& release) {
  fs::create_directories(bin);
  const fs::path dnf = bin / "dnf";
  std::ofstream(dnf) << "#!/bin/bash\n"
                     << "echo started > '" << started.string() << "'\n"
                     << "until [ -s '" << release.string() << "' ]; do sleep 0.01; done\n"
                     << "echo 'Installed: pkg-1.0-1.x86_64'\n"
                     << "echo Complete!\n"
                     << "exit 0\n";
  fs::permissions(dnf, fs::perms::owner_all);
}

TEST(PackageTransactionStopTest, TheAgentsStopDoesNotCutARunningInstall) {
  TempDir dir;
  const fs::path started = dir.path() / "started";
  const fs::path release = dir.path() / "release";
  WriteHeldDnf(dir.path() / "bin", started, release);
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  testing::LogCapture logs;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  PkgHost host;
  host.runner = utils::NewSystemCommandRunner();
  host.ctx = ctx;
  host.log = logs.logger();

  auto run = std::async(std::launch::async, [&] {
    return InstallHelper(host, "dnf", "/etc/yum.repos.d/x.repo", {"base"}, "el8", {}, "install",
                         {"pkg"});
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); })) << "dnf never started";
  EXPECT_EQ(utils::PackageCommandsRunning(), 1);
  // The stop: the task's context ends while the transaction is inside.
  cancel();
  EXPECT_FALSE(utils::WaitPackageCommands(std::chrono::milliseconds(50)))
      << "the transaction ended with the stop";
  std::ofstream(release) << "go\n";
  utils::CmdResult r = run.get();
  EXPECT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.std_out, HasSubstr("Complete!"));
  EXPECT_TRUE(utils::WaitPackageCommands(std::chrono::seconds(5)));
  EXPECT_EQ(utils::PackageCommandsRunning(), 0);
}

TEST(PackageTransactionStopTest, ItsOwnTimeLimitStillEndsIt) {
  TempDir dir;
  WriteHeldDnf(dir.path() / "bin", dir.path() / "started", dir.path() / "never");
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  auto runner = utils::NewSystemCommandRunner();
  utils::CmdResult r = runner->RunPackageCmd("dnf install -y pkg", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), utils::kCmdTimeoutText);
  EXPECT_EQ(utils::PackageCommandsRunning(), 0);
}

}  // namespace
}  // namespace oska::event::tools
