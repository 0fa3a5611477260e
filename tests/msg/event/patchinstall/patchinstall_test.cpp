// The patch install run step by step against a stand-in for the host tools, and the handler's
// answer through the recording runner.
#include "msg/event/patchinstall/patchinstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/handler_kit.h"
#include "support/pkg_fake_host.h"

namespace oska::event::patchinstall {
namespace {

using ::testing::ElementsAre;

// Answers each step as a test sets it and records the steps in order.
class FakeTools : public tools::PackageTools {
 public:
  base::Status DelFile(const std::string& path) override {
    steps.push_back("DelFile " + path);
    if (del_error) return base::Error(*del_error);
    return base::Ok();
  }
  base::Result<std::string> GenerateRepoConfig(
      const std::vector<tools::ReposInfo>& repos) override {
    steps.push_back("GenerateRepoConfig " + std::to_string(repos.size()));
    if (repo_error) return base::Error(*repo_error);
    return std::string("/tmp/r.conf");
  }
  tools::InstallRun InstallPackages(const std::vector<tools::ReposInfo>&,
                                    const std::vector<tools::PackagesInfo>& packages,
                                    std::string_view action, const std::string& repo_path,
                                    const std::vector<std::string>&) override {
    steps.push_back("InstallPackages " + std::string(action) + " " + repo_path + " " +
                    std::to_string(packages.size()));
    return install;
  }
  base::Result<std::string> ScanPackages() override {
    steps.push_back("ScanPackages");
    int n = scans++;
    if (scan_error_at == n) return base::Error("exit status 1");
    return std::string("alpha 1.0 1 noarch 1700000000 (none)\n");
  }

  std::vector<std::string> steps;
  std::optional<std::string> del_error, repo_error;
  int scan_error_at = -1;
  int scans = 0;
  tools::InstallRun install;
};

tools::PatchInstallData RunWith(FakeTools& fake, testing::LogCapture& logs) {
  return packageInstaller(logs.logger(), fake).Run({{"r", "file:///r"}}, {{.URL = "alpha"}}, {});
}

TEST(PackageInstallerTest, StepsAndTheirFailures) {
  testing::LogCapture logs;
  {
    SCOPED_TRACE("inventory before fails: nothing else runs");
    FakeTools fake;
    fake.scan_error_at = 0;
    tools::PatchInstallData d = RunWith(fake, logs);
    EXPECT_EQ(d.Code, 20501);
    EXPECT_EQ(d.Content, "");
    EXPECT_FALSE(d.InstallScanData.StdOut.has_value());
    EXPECT_THAT(fake.steps, ElementsAre("ScanPackages"));
  }
  {
    SCOPED_TRACE("repository file fails: nothing to remove");
    FakeTools fake;
    fake.repo_error = "disk full";
    tools::PatchInstallData d = RunWith(fake, logs);
    EXPECT_EQ(d.Code, 20501);
    EXPECT_EQ(d.Content, "生成软件仓库配置异常");
    EXPECT_THAT(fake.steps, ElementsAre("ScanPackages", "GenerateRepoConfig 1"));
  }
  {
    SCOPED_TRACE("package command fails: its output is kept, the file removed");
    FakeTools fake;
    fake.install.error = base::Error("exit status 1");
    fake.install.data.Code = 9;
    fake.install.data.StdOut = tools::Lines{"Last metadata expiration check"};
    fake.install.data.StdErr = tools::Lines{};
    tools::PatchInstallData d = RunWith(fake, logs);
    EXPECT_EQ(d.Code, 20501);
    EXPECT_EQ(d.Content, "");
    EXPECT_THAT(*d.InstallScanData.StdOut, ElementsAre("Last metadata expiration check"));
    EXPECT_THAT(*d.InstallScanData.StdErr, ElementsAre(""));
    EXPECT_TRUE(d.InstallScanData.Scan.empty());
    EXPECT_THAT(fake.steps,
                ElementsAre("ScanPackages", "GenerateRepoConfig 1",
                            "InstallPackages install /tmp/r.conf 1", "DelFile /tmp/r.conf"));
  }
  {
    SCOPED_TRACE("inventory after fails");
    FakeTools fake;
    fake.scan_error_at = 1;
    tools::PatchInstallData d = RunWith(fake, logs);
    EXPECT_EQ(d.Code, 20501);
    EXPECT_FALSE(d.InstallScanData.StdOut.has_value());
    EXPECT_EQ(fake.steps.back(), "DelFile /tmp/r.conf");
  }
  {
    SCOPED_TRACE("a failed removal is only logged");
    FakeTools fake;
    fake.del_error = "busy";
    fake.install.data.Message = "已安装软件包：  alpha-2.0-1.noarch\n";
    fake.install.data.StdOut = tools::Lines{"Complete!"};
    fake.install.data.StdErr = tools::Lines{};
    fake.install.data.TransactionID = "7";
    fake.install.data.AlteredPkgs = tools::AlteredMap{{"Install", {"alpha-2.0-1.noarch"}}};
    tools::PatchInstallData d = RunWith(fake, logs);
    EXPECT_EQ(d.Code, 0);
    EXPECT_EQ(d.Content, "已安装软件包：  alpha-2.0-1.noarch\n");
    EXPECT_THAT(*d.InstallScanData.StdErr, ElementsAre(""));
    EXPECT_EQ(d.InstallScanData.TransactionID, "7");
    EXPECT_EQ(d.InstallScanData.Scan, "alpha 1.0 1 noarch 1700000000 (none)\n");
    EXPECT_EQ(logs.WithPrefix("Failed to delete config file /tmp/r.conf: busy").size(), 1u);
  }
}

TEST(PackageInstallerTest, DriverCodesMapOntoTheAnswer) {
  struct Row {
    std::int64_t driver;
    std::int64_t answer;
  };
  for (Row row : {Row{0, 0}, Row{-1, 20500}, Row{1, 20502}, Row{2, 20503}, Row{5, 20506},
                  Row{8, 20509}, Row{9, 20510}, Row{10, 20511}}) {
    SCOPED_TRACE(row.driver);
    testing::LogCapture logs;
    FakeTools fake;
    fake.install.data.Code = row.driver;
    fake.install.data.Message = "m";
    EXPECT_EQ(RunWith(fake, logs).Code, row.answer);
    EXPECT_EQ(fake.steps.back(), "DelFile /tmp/r.conf");
  }
}

TEST(PatchInstallTest, BodyThatIsNotJsonStillRunsWithEmptyLists) {
  testing::HandlerKit kit;
  testing::PkgFakeHost host(kit);
  std::string repo_file;
  kit.runner->AnswerOthers([&](const testing::FakeRunner::Call& call) {
    if (call.command.find(" install --") != std::string::npos) {
      auto at = call.command.find("--config='") + 10;
      repo_file = call.command.substr(at, call.command.find('\'', at) - at);
      return testing::FakeRunner::Exit(1, "", "Error: Need to pass a list of pkgs to install\n");
    }
    return testing::FakeRunner::Ok("alpha 1.0 1 noarch 1700000000 (none)\n");
  });
  auto handler = kit.Make<PatchInstall>(host.deps());
  testing::TaskAnswer a = testing::RunTask(*handler, "not json", "msg-7");

  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "");
  EXPECT_EQ(a.result.Type, 4);
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  EXPECT_EQ(a.result.MsgId, "msg-7");
  EXPECT_EQ(a.result.Data["stderr"][0], "Error: Need to pass a list of pkgs to install\n");
  EXPECT_EQ(a.result.Data["transaction"], "");
  EXPECT_THAT(kit.runner->Commands(),
              ElementsAre(std::string(tools::kScanCommand), testing::kRootIdCommand,
                          testing::kWhichDnfCommand,
                          "LANG=en_US.UTF-8 dnf --config='" + repo_file +
                              "' --disablerepo='*' --enablerepo='' --exclude='' --assumeyes "
                              "install --"));
  EXPECT_FALSE(repo_file.empty());
  EXPECT_FALSE(std::filesystem::exists(repo_file));
  EXPECT_EQ(kit.logs.WithPrefix("解析JSON出错").size(), 1u);
}

}  // namespace
}  // namespace oska::event::patchinstall
