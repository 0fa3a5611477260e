// The patch update's installed test and its answers, through the recording runner; the update
// itself against the real dnf is in the patch install folder's package test.
#include "msg/event/patchupdate/patchupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/handler_kit.h"
#include "support/pkg_fake_host.h"

namespace oska::event::patchupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Body(const std::vector<std::string>& names) {
  types::Json packages = types::Json::array();
  for (const std::string& n : names) {
    packages.push_back(
        {{"name", n}, {"version", "2.0"}, {"release", "1"}, {"arch", "noarch"}, {"url", n}});
  }
  types::Json body = {{"repos", {{{"id", "r"}, {"url", "file:///r"}}}}, {"packages", packages}};
  return body.dump();
}

std::string Query(const std::string& name) { return "rpm -q -- '" + name + "' 2>&1"; }

TEST(PlainPackageNameTest, OnlyPlainNamesAreAskedAbout) {
  for (const char* name : {"alpha", "libstdc++", "python3.11-pip_x", "a-b"}) {
    EXPECT_TRUE(PlainPackageName(name)) << name;
  }
  for (const char* name : {"", "-alpha", "--eval=%(id)", "a b", "a;b", "it's", "a\nb", "a/b"}) {
    EXPECT_FALSE(PlainPackageName(name)) << name;
  }
}

TEST(PatchUpdateTest, NoneInstalledAnswersEveryPackageAndRunsNoUpdate) {
  testing::HandlerKit kit;
  testing::PkgFakeHost host(kit);
  kit.runner->Answer(Query("alpha"),
                     testing::FakeRunner::Exit(1, "package alpha is not installed"));
  kit.runner->Answer(Query("beta"), testing::FakeRunner::Exit(1, "package beta is not installed"));
  kit.runner->Answer(std::string(tools::kScanCommand), testing::FakeRunner::Ok());
  auto handler = kit.Make<PatchUpdate>(host.deps());
  testing::TaskAnswer a = testing::RunTask(*handler, Body({"alpha", "a;b", "beta"}));

  EXPECT_EQ(a.result.Code, 20500);
  EXPECT_EQ(a.result.Content,
            "因待升级的软件包均未安装，升级操作被忽略。忽略的软件包：alpha-2.0-1-noarch, "
            "a;b-2.0-1-noarch, beta-2.0-1-noarch");
  EXPECT_EQ(a.result.Data["scan"], "");
  EXPECT_EQ(a.result.Data["stderr"], types::Json::array({""}));
  EXPECT_THAT(kit.runner->Commands(),
              ElementsAre(std::string(tools::kScanCommand), Query("alpha"), Query("beta")));
}

TEST(PatchUpdateTest, QueryThatTimesOutEndsTheTask) {
  testing::HandlerKit kit;
  testing::PkgFakeHost host(kit);
  kit.runner->Answer(Query("alpha"), {"", "", 0, utils::CmdTimeoutError()});
  kit.runner->Answer(std::string(tools::kScanCommand), testing::FakeRunner::Ok());
  auto handler = kit.Make<PatchUpdate>(host.deps());
  testing::TaskAnswer a = testing::RunTask(*handler, Body({"alpha", "beta"}));
  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "执行任务超时 : ");
  EXPECT_EQ(kit.runner->Commands().back(), Query("alpha"));
  EXPECT_EQ(kit.runner->Calls().back().timeout, 20);
}

TEST(PatchUpdateTest, DriverOutcomesBecomeAnswers) {
  tools::InstallData noop;
  noop.Code = 5;
  noop.Message = "未发生实际操作";
  noop.StdOut = tools::Lines{"Nothing to do.", "Complete!"};
  tools::PatchInstallData failed = handleFailedUpdate(noop, {"beta-2.0-1-noarch"}, "inv");
  EXPECT_EQ(failed.Code, 20506);
  EXPECT_EQ(failed.Content, "未发生实际操作；因未安装而忽略升级的软件包：beta-2.0-1-noarch\n");
  EXPECT_THAT(*failed.InstallScanData.StdErr, ElementsAre(""));
  EXPECT_EQ(failed.InstallScanData.Scan, "inv");

  tools::InstallData no_history;
  no_history.Code = -1;
  tools::PatchInstallData lost = handleFailedUpdate(no_history, {}, "inv");
  EXPECT_EQ(lost.Code, 20500);
  EXPECT_EQ(lost.Content, "");

  tools::InstallData ok;
  ok.Message = "已升级软件包：  alpha-2.0-1.noarch\n";
  ok.StdOut = tools::Lines{"Complete!"};
  ok.StdErr = tools::Lines{};
  ok.TransactionID = "4";
  tools::PatchInstallData done =
      handleSuccessfulUpdate(ok, {"alpha-2.0-1.noarch", "beta-2.0-1-noarch"}, "inv");
  EXPECT_EQ(done.Code, 0);
  EXPECT_EQ(
      done.Content,
      "已升级软件包：  alpha-2.0-1.noarch\n；因未安装而忽略升级的软件包：beta-2.0-1-noarch\n");
  EXPECT_THAT(*done.InstallScanData.StdErr, IsEmpty());
  EXPECT_EQ(done.InstallScanData.TransactionID, "4");
  EXPECT_EQ(handleSuccessfulUpdate(ok, {}, "inv").Content, ok.Message);
}

}  // namespace
}  // namespace oska::event::patchupdate
