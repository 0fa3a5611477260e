// The driver against the real dnf and rpm, in a private installroot with a repository of signed
// and unsigned test packages (tests/support/pkg-bed). dnf and rpm missing is a failure here,
// not a skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "msg/event/tools/cleanup.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_history.h"
#include "msg/event/tools/package/pkg_output.h"
#include "support/log_capture.h"
#include "support/pkg_bed.h"
#include "support/scoped.h"

namespace oska::event::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Fixture host trees, one per release (rhel8, v10, centos7); Host() points the driver at one of
// them, and release-dependent behaviour such as the tuning options follows the tree chosen.
const std::string kHostRoots = std::string(OSKA_FIXTURES_DIR) + "/host_roots/";

// Runs every command as the unprivileged user "nobody", as an agent started without root would.
class AsNobodyRunner : public utils::CommandRunner {
 public:
  // Each string-command entry point rewrites the command before delegating, so the privilege and
  // tool checks really run as uid and gid 65534 with no supplementary groups.
  utils::CmdResult RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                                std::int64_t timeout_seconds) override {
    return inner_->RunCmdSysctl(ctx, Wrap(command), timeout_seconds);
  }
  utils::CmdResult RunScriptSysctl(const base::ContextPtr& ctx, std::string_view command,
                                   std::int64_t timeout_seconds) override {
    return inner_->RunScriptSysctl(ctx, Wrap(command), timeout_seconds);
  }
  utils::CmdResult RunCmdSysctlBest(const base::ContextPtr& ctx, std::string_view command,
                                    std::int64_t timeout_seconds, const std::string& dir) override {
    return inner_->RunCmdSysctlBest(ctx, Wrap(command), timeout_seconds, dir);
  }
  // Launch takes a plan rather than a command string, so it is passed through unchanged; only the
  // three string paths are wrapped.
  utils::LaunchOutcome Launch(const utils::LaunchPlan& plan, const base::ContextPtr& ctx) override {
    return inner_->Launch(plan, ctx);
  }

 private:
  static std::string Wrap(std::string_view command) {
    // The whole command is shell-quoted into a single bash -c argument, so its own quoting and
    // operators are read by the inner bash and not split by the outer one.
    return "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c " +
           utils::ShellQuote(command);
  }
  std::shared_ptr<utils::CommandRunner> inner_ = utils::NewSystemCommandRunner();
};

class DnfTest : public ::testing::Test {
 protected:
  // A bed that could not be built ends the test here with the bed's own reason, before any run
  // touches dnf.
  void SetUp() override { ASSERT_TRUE(bed_.ok()) << bed_.error(); }

  // The default rhel8 tree yields the plain command line; pass "v10" for the tree that adds --best
  // and install_weak_deps.
  PkgHost Host(const std::string& release_root = "rhel8") {
    PkgHost host;
    host.runner = utils::NewSystemCommandRunner();
    host.ctx = base::Context::Background();
    host.log = logs_.logger();
    host.host_root = kHostRoots + release_root;
    return host;
  }

  // One run as a package handler makes it: repository file, install or update, removal.
  InstallRun Run(const PkgHost& host, const std::vector<std::string>& packages,
                 std::string_view action = "install") {
    // The generated path does double duty: it becomes dnf's --config and the key the driver later
    // searches for in the history to find this run's transaction.
    auto path = GenerateRepoConfig(host, {{"oska-test", bed_.RepoUrl()}});
    EXPECT_TRUE(path.ok()) << path.error().text();
    // When the file cannot be written, an empty InstallRun comes back and the calling test's own
    // expectations fail on it.
    if (!path.ok()) return {};
    // Kept so tests can check afterwards that the file is gone and can find the path in the
    // command log.
    repo_path_ = *path;
    // The Cleanup deletes the repository file after InstallPackages returns, on success and
    // failure alike; the expectation fails if something else already removed it.
    Cleanup remove([&] { EXPECT_TRUE(DelFile(host, *path).ok()); });
    std::vector<PackagesInfo> infos;
    // Each name is carried in the URL field, which is what the driver places after "--" as a
    // package argument.
    for (const std::string& p : packages) infos.push_back({.URL = p});
    // The exclude list is empty, which the command log shows as a bare "--exclude=".
    return InstallPackages(host, {{"oska-test", bed_.RepoUrl()}}, infos, action, *path, {});
  }

  testing::PkgBed bed_;
  testing::LogCapture logs_;
  std::string repo_path_;
};

TEST_F(DnfTest, InstallsASignedPackageAndFindsItsTransaction) {
  InstallRun run = Run(Host(), {"alpha-1.0"});
  ASSERT_FALSE(run.error.has_value()) << run.error->text();
  EXPECT_EQ(run.data.Code, 0);
  EXPECT_THAT(run.data.Message, StartsWith("已安装软件包：  alpha-1.0-1.noarch"));
  // Exactly one newline: alpha is the only package, so the summary has a single line.
  EXPECT_EQ(std::count(run.data.Message.begin(), run.data.Message.end(), '\n'), 1);
  EXPECT_TRUE(HasLine(*run.data.StdOut, "Complete!"));
  // The installroot is private and fresh, so the first transaction it records is number 1.
  EXPECT_EQ(run.data.TransactionID, "1");
  ASSERT_TRUE(run.data.AlteredPkgs.has_value());
  EXPECT_THAT(run.data.AlteredPkgs->at("Install"), ElementsAre("alpha-1.0-1.noarch"));
  EXPECT_THAT(run.data.AlteredPkgs->at("Upgrade"), IsEmpty());
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-1.0-1");
  EXPECT_FALSE(std::filesystem::exists(repo_path_));
  // The bed logs each argument in brackets, so this pins the argument boundaries exactly,
  // including the "--" before the packages and the forced localpkg_gpgcheck.
  EXPECT_THAT(bed_.CommandLog(),
              HasSubstr("[--config] [" + repo_path_ +
                        "] [--disablerepo=*] "
                        "[--enablerepo=oska-test] [--exclude=] [--assumeyes] "
                        "[install] [--setopt=localpkg_gpgcheck=1] [--] [alpha-1.0]"));
}

TEST_F(DnfTest, UpdateFromOneVersionToTheNextOnV10) {
  // Version 1.0 of both packages goes in first on the default tree, giving the update something to
  // upgrade.
  ASSERT_EQ(Run(Host(), {"alpha-1.0", "beta-1.0"}).data.Code, 0);

  // Bare names on the v10 tree let dnf pick the newest versions; "update" replaces "install" as
  // the action.
  InstallRun run = Run(Host("v10"), {"alpha", "beta"}, "update");
  ASSERT_FALSE(run.error.has_value()) << run.error->text();
  EXPECT_EQ(run.data.Code, 0);
  EXPECT_THAT(run.data.Message, StartsWith("已升级软件包：  alpha-2.0-1.noarch"));
  // beta's epoch 3 shows inside the name as "beta-3:2.0-1".
  EXPECT_THAT(run.data.Message, HasSubstr("beta-3:2.0-1.noarch"));
  // Transaction 2, because the preparatory install was 1.
  EXPECT_EQ(run.data.TransactionID, "2");
  ASSERT_TRUE(run.data.AlteredPkgs.has_value());
  EXPECT_THAT(run.data.AlteredPkgs->at("Upgrade"),
              ElementsAre("alpha-2.0-1.noarch", "beta-3:2.0-1.noarch"));
  EXPECT_THAT(run.data.AlteredPkgs->at("Upgraded"),
              ElementsAre("alpha-1.0-1.noarch", "beta-3:1.0-1.noarch"));
  EXPECT_THAT(run.data.AlteredPkgs->at("Install"), IsEmpty());
  EXPECT_EQ(bed_.Installed("beta"), "beta-3:2.0-1");
  EXPECT_THAT(bed_.CommandLog(),
              HasSubstr("[--best] [--setopt=install_weak_deps=False] [--assumeyes] [update] "
                        "[--setopt=localpkg_gpgcheck=1] [--] "
                        "[alpha] [beta]"));
}

TEST_F(DnfTest, UnsignedPackageIsRefusedAsAFailedRun) {
  InstallRun run = Run(Host(), {"gamma"});
  ASSERT_TRUE(run.error.has_value());
  // The error text is the process exit status; the run's code is 9 with the generic failure
  // message, and rpm's refusal is kept in the first stderr entry.
  EXPECT_EQ(run.error->text(), "exit status 1");
  EXPECT_EQ(run.data.Code, 9);
  EXPECT_EQ(run.data.Message, "软件包安装失败");
  ASSERT_TRUE(run.data.StdErr.has_value());
  EXPECT_THAT((*run.data.StdErr)[0], HasSubstr("is not signed"));
  EXPECT_EQ(bed_.Installed("gamma"), "");
  // The Cleanup removes the repository file on this failure path too.
  EXPECT_FALSE(std::filesystem::exists(repo_path_));
}

TEST_F(DnfTest, NewestVersionAlreadyInstalledIsANoOp) {
  ASSERT_EQ(Run(Host(), {"alpha"}).data.Code, 0);
  InstallRun again = Run(Host(), {"alpha"});
  EXPECT_FALSE(again.error.has_value());
  // Code 5 without an error, without a stderr list, and without a transaction id, since dnf
  // recorded nothing.
  EXPECT_EQ(again.data.Code, 5);
  EXPECT_EQ(again.data.Message, kNoOpText);
  EXPECT_FALSE(again.data.StdErr.has_value());
  EXPECT_TRUE(HasLine(*again.data.StdOut, "Nothing to do."));
  EXPECT_TRUE(again.data.TransactionID.empty());
}

TEST_F(DnfTest, MissingDependencyFailsAndItsOutputNamesIt) {
  InstallRun run = Run(Host(), {"delta"});
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.data.Code, 9);
  // What dnf wrote is read the same way as a run that exited 0.
  CmdReslut deps = InstallErrorCheck("安装", (*run.data.StdOut)[0], (*run.data.StdErr)[0]);
  // Code 8 goes with a dependency problem; the message names the package and the missing library.
  EXPECT_EQ(deps.Code, 8);
  EXPECT_EQ(
      deps.Message,
      "软件包delta-1.0-1.noarch需要的依赖项libmissing.so.1无法找到,可能为软件包组中缺少依赖包;");
}

TEST_F(DnfTest, ShellCharactersStayInsideOneArgument) {
  testing::TempDir scratch;
  const std::string marker = scratch.File("ran");
  // The first name holds a shell command that would create the marker if anything passed it
  // through a shell; the others hold a quote and a space.
  InstallRun run = Run(Host(), {"x; touch " + marker, "it's", "a b"});
  EXPECT_EQ(run.data.Code, 9);
  // The marker's absence shows that no shell interpreted the package argument.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Each of the three names arrives as one bracketed argument, unchanged.
  EXPECT_THAT(bed_.CommandLog(), HasSubstr("[--setopt=localpkg_gpgcheck=1] [--] [x; touch " +
                                           marker + "] [it's] [a b]\n"));
  // dnf finds no package by such names, so the run fails with code 9.
  EXPECT_THAT((*run.data.StdErr)[0], HasSubstr("Unable to find a match"));
}

TEST_F(DnfTest, NotRootRunsNothingButId) {
  PkgHost host = Host();
  host.runner = std::make_shared<AsNobodyRunner>();
  InstallRun run = Run(host, {"alpha"});
  // Not being root is a result, not an error: code 1 with the root-required message.
  EXPECT_FALSE(run.error.has_value());
  EXPECT_EQ(run.data.Code, 1);
  EXPECT_EQ(run.data.Message, "需要root权限");
  ASSERT_TRUE(run.data.StdOut.has_value());
  EXPECT_THAT((*run.data.StdOut)[0], StartsWith("当前用户uid=65534"));
  // An empty bed log means neither dnf nor yum ran; only the id check went through the runner.
  EXPECT_EQ(bed_.CommandLog(), "");
}

TEST_F(DnfTest, ToolIsFoundOnThePath) {
  // A host that has only yum (a dnf-based yum here), and one that has neither.
  testing::TempDir yum_only, neither;
  for (const auto* dir : {&yum_only, &neither}) {
    // Both directories get id and which, since the checks look them up on PATH; with PATH limited
    // to one directory nothing else is found.
    for (const char* tool : {"id", "which"}) {
      std::filesystem::create_symlink(std::string("/usr/bin/") + tool, dir->path() / tool);
    }
  }
  // yum_only's yum links to the bed's wrapper, so "yum" drives the same dnf.
  std::filesystem::create_symlink(testing::PkgBed::WrapperDir() + "/yum", yum_only.path() / "yum");
  {
    // ScopedEnv restores PATH when the block ends, before the next block sets it again.
    testing::ScopedEnv path("PATH", yum_only.path().string());
    auto tool = CheckYumInstallation(Host());
    ASSERT_TRUE(tool.ok());
    // The check's Message carries the name of the tool chosen.
    EXPECT_EQ(tool->Message, "yum");
    InstallRun run = Run(Host(), {"alpha"});
    EXPECT_EQ(run.data.Code, 0) << run.data.Message;
    EXPECT_EQ(run.data.TransactionID, "1");
    // The history lookup also goes through yum, not dnf.
    EXPECT_THAT(bed_.CommandLog(), HasSubstr("yum [history] [info] [1]"));
  }
  {
    testing::ScopedEnv path("PATH", neither.path().string());
    InstallRun run = Run(Host(), {"alpha"});
    EXPECT_FALSE(run.error.has_value());
    // With neither tool on PATH the run ends with code 2 and no error.
    EXPECT_EQ(run.data.Code, 2);
    EXPECT_EQ(run.data.Message, "yum或dnf未安装");
  }
}

}  // namespace
}  // namespace oska::event::tools
