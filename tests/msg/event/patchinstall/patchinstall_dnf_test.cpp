// Patch install, update and rollback with the real dnf and rpm in a private installroot with a
// repository of signed test packages (tests/support/pkg-bed). dnf and rpm missing is a failure
// here, not a skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "msg/event/patchinstall/patchinstall.h"
#include "msg/event/patchrollback/patchrollback.h"
#include "msg/event/patchupdate/patchupdate.h"
#include "support/handler_kit.h"
#include "support/pkg_bed.h"
#include "support/scoped.h"

namespace oska::event {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kHostRoots = std::string(OSKA_FIXTURES_DIR) + "/host_roots/";

// The repository files that the bed's package manager was pointed at, from its command log.
std::vector<std::string> RepoFiles(const std::string& command_log) {
  std::vector<std::string> out;
  const std::string mark = "[--config] [";
  for (size_t at = command_log.find(mark); at != std::string::npos;
       at = command_log.find(mark, at + 1)) {
    size_t start = at + mark.size();
    out.push_back(command_log.substr(start, command_log.find(']', start) - start));
  }
  return out;
}

class PackageTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ok()) << bed_.error(); }

  HandlerDeps Deps(const std::string& release_root = "rhel8") {
    HandlerDeps deps = kit_.SystemDeps();
    deps.host_root = kHostRoots + release_root;
    return deps;
  }

  std::string PackagesBody(const std::vector<nlohmann::json>& packages) {
    nlohmann::json body = {{"messageId", "m"},
                           {"repos", {{{"id", "oska-test"}, {"url", bed_.RepoUrl()}}}},
                           {"packages", packages},
                           {"checkDeps", true},
                           {"excludePackages", nlohmann::json::array()}};
    return body.dump();
  }
  static nlohmann::json Package(const std::string& name, const std::string& version,
                                const std::string& url) {
    return {{"name", name},     {"version", version}, {"release", "1"},
            {"arch", "noarch"}, {"epoch", ""},        {"url", url}};
  }

  testing::TaskAnswer Install(const std::string& url) {
    auto handler = kit_.Make<patchinstall::PatchInstall>(Deps());
    return testing::RunTask(*handler, PackagesBody({Package("alpha", "1.0", url)}));
  }

  void ExpectNoRepoFileLeft() {
    std::vector<std::string> files = RepoFiles(bed_.CommandLog());
    EXPECT_FALSE(files.empty());
    for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }

  testing::PkgBed bed_;
  testing::HandlerKit kit_;
};

TEST_F(PackageTaskTest, InstallAnswersTheRunAndASecondIdenticalTaskIsANoOp) {
  testing::TaskAnswer a = Install("alpha-1.0");
  EXPECT_EQ(a.result.Code, 0) << a.bytes;
  EXPECT_EQ(a.result.Type, PATCHINSTALL);
  EXPECT_EQ(a.result.Content,
            "已安装软件包：  alpha-1.0-1.noarch                                  "
            "                          \n");
  const types::Json& data = a.result.Data;
  EXPECT_EQ(data["transaction"], "1");
  EXPECT_EQ(data["alteredPkgs"]["Install"], types::Json::array({"alpha-1.0-1.noarch"}));
  EXPECT_EQ(data["alteredPkgs"]["Erase"], types::Json::array());
  EXPECT_THAT(data["scan"].get<std::string>(), HasSubstr("alpha 1.0 1 noarch "));
  EXPECT_THAT(data["stdout"].dump(), HasSubstr("\"Complete!\""));
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-1.0-1");

  testing::TaskAnswer again = Install("alpha-1.0");
  EXPECT_EQ(again.result.Code, 20506) << again.bytes;
  EXPECT_EQ(again.result.Content,
            "未发生实际操作,可能的原因：1.软件包已安装，2.已安装的软件包版本更高3."
            "软件仓库无对应的软件包");
  EXPECT_EQ(again.result.Data["stderr"], types::Json::array({""}));
  EXPECT_EQ(again.result.Data["transaction"], "");
  ExpectNoRepoFileLeft();
}

TEST_F(PackageTaskTest, UnsignedPackageFailsWithTheCommandsOutput) {
  testing::TaskAnswer a = Install("gamma");
  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "");
  EXPECT_THAT(a.result.Data["stderr"][0].get<std::string>(), HasSubstr("is not signed"));
  EXPECT_EQ(bed_.Installed("gamma"), "");
  ExpectNoRepoFileLeft();
}

// dnf checks no signature of a package named by path or URL unless told to: the unsigned
// package is refused by URL as it is by name.
TEST_F(PackageTaskTest, AnUnsignedPackageByUrlIsRefusedLikeOneByName) {
  testing::TaskAnswer a = Install(bed_.RepoUrl() + "/gamma-1.0-1.noarch.rpm");
  EXPECT_EQ(a.result.Code, 20501) << a.bytes;
  EXPECT_THAT(a.result.Data["stderr"].dump(), HasSubstr("not signed"));
  EXPECT_EQ(bed_.Installed("gamma"), "");
  ExpectNoRepoFileLeft();
}

// The password of a package URL reaches no log line as the agent writes it.
TEST_F(PackageTaskTest, APasswordInAPackageUrlIsNeverLogged) {
  (void)Install("https://patch:s3cr3t-pw@127.0.0.1:1/alpha-1.0-1.noarch.rpm");
  std::string written;
  for (const log::Entry& e : kit_.logs.Entries()) {
    written += log::AgentLayout(e);
    written += log::PlainLayout(e);
  }
  EXPECT_THAT(written, HasSubstr("https://***@127.0.0.1:1/alpha-1.0-1.noarch.rpm"));
  EXPECT_THAT(written, Not(HasSubstr("s3cr3t-pw")));
}

TEST_F(PackageTaskTest, UpdateOfPackagesNoneOfWhichIsInstalledRunsNoUpdate) {
  auto handler = kit_.Make<patchupdate::PatchUpdate>(Deps());
  testing::TaskAnswer a = testing::RunTask(
      *handler, PackagesBody({Package("alpha", "2.0", "alpha"), Package("beta", "2.0", "beta")}));
  EXPECT_EQ(a.result.Code, 20500) << a.bytes;
  EXPECT_EQ(a.result.Type, PATCHUPDATE);
  EXPECT_EQ(a.result.Content,
            "因待升级的软件包均未安装，升级操作被忽略。忽略的软件包：alpha-2.0-1-noarch, "
            "beta-2.0-1-noarch");
  EXPECT_EQ(a.result.Data["scan"], "");
  EXPECT_EQ(a.result.Data["stdout"], types::Json::array({""}));
  const std::string log = bed_.CommandLog();
  EXPECT_THAT(log, HasSubstr("rpm [-q] [--] [alpha]\nrpm [-q] [--] [beta]\n"));
  EXPECT_THAT(log, Not(HasSubstr("[update]")));
}

TEST_F(PackageTaskTest, UpdateRunsForTheInstalledOneAndNamesTheOtherAsIgnored) {
  ASSERT_EQ(Install("alpha-1.0").result.Code, 0);
  auto handler = kit_.Make<patchupdate::PatchUpdate>(Deps("v10"));
  testing::TaskAnswer a = testing::RunTask(
      *handler, PackagesBody({Package("alpha", "2.0", "alpha"), Package("beta", "2.0", "beta")}));
  EXPECT_EQ(a.result.Code, 0) << a.bytes;
  EXPECT_THAT(a.result.Content, StartsWith("已升级软件包：  alpha-2.0-1.noarch"));
  EXPECT_THAT(a.result.Content, HasSubstr("\n；因未安装而忽略升级的软件包：beta-2.0-1-noarch\n"));
  EXPECT_EQ(a.result.Data["transaction"], "2");
  EXPECT_EQ(a.result.Data["alteredPkgs"]["Upgrade"], types::Json::array({"alpha-2.0-1.noarch"}));
  EXPECT_THAT(a.result.Data["scan"].get<std::string>(), HasSubstr("alpha 2.0 1 noarch "));
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-2.0-1");
  EXPECT_EQ(bed_.Installed("beta"), "");
  EXPECT_THAT(
      bed_.CommandLog(),
      HasSubstr("[--assumeyes] [update] [--setopt=localpkg_gpgcheck=1] [--] [alpha] [beta]\n"));
  ExpectNoRepoFileLeft();
}

TEST_F(PackageTaskTest, NamesWithShellCharactersRunNothingElse) {
  ASSERT_EQ(Install("alpha-1.0").result.Code, 0);
  testing::TempDir scratch;
  const std::string marker = scratch.File("ran");
  auto handler = kit_.Make<patchupdate::PatchUpdate>(Deps());
  testing::TaskAnswer a = testing::RunTask(
      *handler, PackagesBody({Package("alpha", "2.0", "alpha"),
                              Package("x; touch " + marker, "1", "x; touch " + marker),
                              Package("it's", "1", "it's"), Package("a b", "1", "a b"),
                              Package("--eval=%(touch " + marker + ")", "1", "beta")}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  const std::string log = bed_.CommandLog();
  // Only the plain name was asked about; the update got every URL as one argument each.
  EXPECT_THAT(log, HasSubstr("rpm [-q] [--] [alpha]\ndnf"));
  EXPECT_THAT(log, Not(HasSubstr("rpm [-q] [--] [x")));
  EXPECT_THAT(log, HasSubstr("[update] [--setopt=localpkg_gpgcheck=1] [--] [alpha] [x; touch " +
                             marker + "] [it's] [a b] [beta]"));
  EXPECT_EQ(a.result.Code, 0) << a.bytes;
  EXPECT_THAT(a.result.Content, HasSubstr("x; touch " + marker + "-1-1-noarch, it's-1-1-noarch"));
}

TEST_F(PackageTaskTest, RollbackUndoesTheInstallsTransaction) {
  testing::TaskAnswer installed = Install("alpha-1.0");
  ASSERT_EQ(installed.result.Code, 0);
  const std::string id = installed.result.Data["transaction"];
  ASSERT_EQ(bed_.Installed("alpha"), "alpha-1.0-1");

  nlohmann::json repos = {{"repoParams", {{{"id", "oska-test"}, {"url", bed_.RepoUrl()}}}}};
  nlohmann::json body = {{"messageId", "m"}, {"historyId", id}, {"repos", repos.dump()}};
  auto handler = kit_.Make<patchrollback::PatchRollback>(Deps("v10_sp1"));
  testing::TaskAnswer a = testing::RunTask(*handler, body.dump());
  EXPECT_EQ(a.result.Code, 0) << a.bytes;
  EXPECT_EQ(a.result.Type, PATCHROllBACK);
  EXPECT_THAT(a.result.Content, StartsWith("已删除软件包：  alpha-1.0-1.noarch"));
  EXPECT_THAT(a.result.Data["stdout"].dump(), HasSubstr("\"Complete!\""));
  EXPECT_EQ(bed_.Installed("alpha"), "");
  EXPECT_THAT(bed_.CommandLog(),
              HasSubstr("[--assumeyes] [--best] [--setopt=install_weak_deps=False] [history] "
                        "[undo] [" +
                        id + "]\n"));

  // Undone once, there is nothing left to undo.
  testing::TaskAnswer again = testing::RunTask(*handler, body.dump());
  EXPECT_EQ(again.result.Code, 5) << again.bytes;
  EXPECT_EQ(again.result.Data["stderr"], types::Json::array());
  EXPECT_EQ(bed_.Installed("alpha"), "");
  ExpectNoRepoFileLeft();
}

}  // namespace
}  // namespace oska::event
