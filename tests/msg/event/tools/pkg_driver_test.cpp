// The driver's checks, repository file, command line and outcome classification, with a
// recording runner standing in for the host (the real dnf runs in pkg_dnf_test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msg/event/tools/cleanup.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_output.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "types/message.h"

namespace oska::event::tools {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kHostRoots = std::string(OSKA_FIXTURES_DIR) + "/host_roots/";
// Output of id for root; the privilege check reads the user from this text.
const std::string kRootId = "uid=0(root) gid=0(root) groups=0(root)\n";

class DriverTest : public ::testing::Test {
 protected:
  // Defaults to the centos7 tree; repo_dir sends GenerateRepoConfig's files into the test's
  // temporary directory.
  PkgHost Host(const std::string& host_root = kHostRoots + "centos7") {
    PkgHost host;
    host.runner = runner_;
    host.log = logs_.logger();
    host.host_root = host_root;
    host.repo_dir = repo_dir_.path();
    return host;
  }
  // A root host with dnf whose install command answers `install`.
  void AnswerChecks() {
    // The fake matches whole command strings, LANG prefix included, so any change to how the
    // driver spells these commands breaks every test that uses AnswerChecks.
    runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Ok(kRootId));
    runner_->Answer("which dnf", FakeRunner::Ok("/usr/bin/dnf\n"));
  }

  // Shared with every host so the test sees all calls the driver made through it.
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  testing::LogCapture logs_;
  testing::TempDir repo_dir_{"oska-repo-dir"};
};

TEST_F(DriverTest, PrivilegeCheckReadsTheUserFromId) {
  runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Ok(kRootId));
  auto root = CheckUserPrivilege(Host());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Code, 0);
  EXPECT_EQ(root->Message, "");
  // Stdout and Stderr are present even for root, holding only empty entries.
  EXPECT_THAT(*root->Stdout, ElementsAre("", ""));
  EXPECT_THAT(*root->Stderr, ElementsAre(""));

  const std::string user = "uid=1000(ops) gid=1000(ops) groups=1000(ops),10(wheel)\n";
  runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Ok(user));
  auto plain = CheckUserPrivilege(Host());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Code, 1);
  EXPECT_EQ(plain->Message, "需要root权限");
  // The prefixed id text is the first entry as is, followed by one empty entry.
  EXPECT_THAT(*plain->Stdout, ElementsAre("当前用户" + user, ""));

  // id itself failing is an error carrying its exit status, not a code.
  runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Exit(1));
  auto broken = CheckUserPrivilege(Host());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "exit status 1");
  // Every privilege check uses a 60-second limit.
  for (const auto& call : runner_->Calls()) EXPECT_EQ(call.timeout, 60);
}

TEST_F(DriverTest, ToolChoiceTellsAbsentFromBroken) {
  struct Case {
    const char* name;
    utils::CmdResult dnf, yum;
    std::int64_t code;
    std::string message;  // the tool, or the text of code 2, or the error
    bool error;
  };
  // A timed-out call: no output, and the runner's timeout error.
  utils::CmdResult timeout{"", "", 0, utils::CmdTimeoutError()};
  // dnf wins whenever which finds it, even if yum is there too; yum is used only after which dnf
  // fails; both failing is code 2 without an error; a which that times out is an error with the
  // timeout text, not an absent tool.
  const std::vector<Case> cases = {
      {"dnf", FakeRunner::Ok("/usr/bin/dnf"), FakeRunner::Ok(), 0, "dnf", false},
      {"yum only", FakeRunner::Exit(1), FakeRunner::Ok("/usr/bin/yum"), 0, "yum", false},
      {"neither", FakeRunner::Exit(1), FakeRunner::Exit(1), 2, "yum或dnf未安装", false},
      {"which hangs", timeout, FakeRunner::Ok(), 0, "执行任务超时", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's answers replace the previous case's for the same commands.
    runner_->Answer("which dnf", c.dnf);
    runner_->Answer("which yum", c.yum);
    auto r = CheckYumInstallation(Host());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.message);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Message, c.message);
  }
}

TEST_F(DriverTest, RepositoryFileHoldsOneDisabledSignedSectionPerRepository) {
  PkgHost host = Host();
  auto first =
      GenerateRepoConfig(host, {{"base", "file:///srv/base"}, {"sec.v10:x-1", "http://m/s"}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  // An empty repository list still produces a file, with empty content.
  auto second = GenerateRepoConfig(host, {});
  ASSERT_TRUE(second.ok());
  Cleanup remove([&] {
    (void)DelFile(host, *first);
    (void)DelFile(host, *second);
  });

  // Each call creates a new file name, so two runs never share a repository file.
  EXPECT_NE(*first, *second);
  const std::filesystem::path path(*first);
  EXPECT_EQ(path.parent_path(), repo_dir_.path());
  // The name is a UUID whose third group begins with 1, the time-based form, followed by ".conf".
  EXPECT_THAT(
      path.filename().string(),
      ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"
                              "\\.conf"));
  // One section per repository, in the given order, each with gpgcheck on and enabled off, so a
  // repository is used only when the command line enables it.
  EXPECT_EQ(testing::ReadFile(path),
            "[base]\nname=base\nbaseurl=file:///srv/base\ngpgcheck=1\nenabled=0\n"
            "[sec.v10:x-1]\nname=sec.v10:x-1\nbaseurl=http://m/s\ngpgcheck=1\nenabled=0\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(testing::ReadFile(*second), "");

  EXPECT_TRUE(DelFile(host, *first).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = DelFile(host, *first);
  ASSERT_FALSE(again.ok());
  // Deleting a file that is already gone fails, and the two deletes together leave exactly one log
  // line beginning "remove <path>".
  EXPECT_EQ(logs_.WithPrefix("remove " + *first).size(), 1u);
}

TEST_F(DriverTest, RepositoryValuesThatWouldChangeTheFileAreRefused) {
  // Newlines in an ID or URL could add lines such as gpgcheck=0 or a new section; empty, "*" and
  // space-holding IDs and a carriage return in a URL are refused as well.
  const std::vector<ReposInfo> bad = {
      {"base]\ngpgcheck=0\n[x", "file:///r"},
      {"", "file:///r"},
      {"*", "file:///r"},
      {"a b", "file:///r"},
      {"base", "file:///r\ngpgcheck=0"},
      {"base", "file:///r\r"},
  };
  for (const ReposInfo& repo : bad) {
    SCOPED_TRACE(repo.ID + " " + repo.URL);
    // A valid repository comes first, yet the whole call still fails.
    auto r = GenerateRepoConfig(Host(), {{"good", "file:///g"}, repo});
    ASSERT_FALSE(r.ok());
    // Every refusal's text mentions "软件仓库".
    EXPECT_THAT(r.error().text(), HasSubstr("软件仓库"));
  }
  // No partial file remains in the directory after any refusal.
  EXPECT_TRUE(std::filesystem::is_empty(repo_dir_.path()));
}

TEST_F(DriverTest, CommandLineFollowsTheRelease) {
  struct Case {
    const char* root;
    bool tuned;
  };
  const std::vector<Case> cases = {
      {"v10", true}, {"v10_sp1", false}, {"centos7", false}, {"rhel8", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    runner_->Clear();
    AnswerChecks();
    PkgHost host = Host(kHostRoots + c.root);
    // A cancellable context of its own lets the test compare each call's context by identity.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    host.ctx = ctx;
    // Only the v10 tree gets the tuning pair; v10_sp1, centos7 and rhel8 do not.
    const std::string tuning = c.tuned ? " --best --setopt=install_weak_deps=False" : "";
    // Each value is single-quoted; repository IDs and exclude patterns are each joined by commas;
    // the tuning options follow the excludes; packages follow "--".
    const std::string install =
        "LANG=en_US.UTF-8 dnf --config '/tmp/r.conf' --disablerepo='*' "
        "--enablerepo='base,sec' --exclude='kernel*,glibc'" +
        tuning +
        " --assumeyes install --setopt=localpkg_gpgcheck=1 -- 'alpha' 'http://h/beta-1.0.rpm'";
    runner_->Answer(install, FakeRunner::Ok());
    InstallRun run = InstallPackages(host, {{"base", "u1"}, {"sec", "u2"}},
                                     {{.URL = "alpha"}, {.URL = "http://h/beta-1.0.rpm"}},
                                     "install", "/tmp/r.conf", {"kernel*", "glibc"});
    EXPECT_FALSE(run.error.has_value());
    // Three calls: which yum is skipped because dnf was found.
    EXPECT_THAT(runner_->Commands(), ElementsAre("LANG=en_US.UTF-8 id", "which dnf", install));
    // The transaction gets 10800 seconds, three hours.
    EXPECT_EQ(runner_->Calls().back().timeout, 10800);
    // The checks end with the task; the transaction only with its own time limit, never with
    // the agent's stop.
    const auto calls = runner_->Calls();
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].ctx, host.ctx);
    // The transaction call gets a null context, so cancelling the task does not reach it.
    EXPECT_EQ(calls.back().ctx, nullptr);
  }
  // Only "V11" is shown to return true here; the empty string and "V1" both return false.
  EXPECT_TRUE(UsesTuningOptions("V11"));
  EXPECT_FALSE(UsesTuningOptions(""));
  EXPECT_FALSE(UsesTuningOptions("V1"));
}

TEST_F(DriverTest, EmptyListsGiveEmptyValuesAndYumIsUsedWhenAlone) {
  runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Ok(kRootId));
  runner_->Answer("which dnf", FakeRunner::Exit(1));
  runner_->Answer("which yum", FakeRunner::Ok("/usr/bin/yum"));
  const std::string update =
      "LANG=en_US.UTF-8 yum --config '/tmp/r.conf' --disablerepo='*' --enablerepo='' "
      "--exclude='' --assumeyes update --setopt=localpkg_gpgcheck=1 --";
  runner_->Answer(update, FakeRunner::Ok());
  (void)InstallPackages(Host(), {}, {}, "update", "/tmp/r.conf", {});
  EXPECT_EQ(runner_->Commands().back(), update);
}

TEST_F(DriverTest, OptionLikePackageArgumentsAreRefusedBeforeAnythingRuns) {
  AnswerChecks();
  // Arguments that dnf would read as options are refused, with the offending argument named in the
  // error.
  for (const std::string arg : {"--nogpgcheck", "-y", "--setopt=gpgcheck=0"}) {
    SCOPED_TRACE(arg);
    InstallRun run = InstallPackages(Host(), {{"base", "u"}}, {{.URL = "alpha"}, {.URL = arg}},
                                     "install", "/tmp/r.conf", {});
    ASSERT_TRUE(run.error.has_value());
    EXPECT_THAT(run.error->text(), HasSubstr(arg));
    EXPECT_EQ(run.data.Code, 9);
    EXPECT_EQ(run.data.Message, "软件包安装失败");
  }
  auto bad_repo =
      InstallPackages(Host(), {{"*", "u"}}, {{.URL = "alpha"}}, "install", "/tmp/r", {});
  EXPECT_TRUE(bad_repo.error.has_value());
  // No command ran, not even id, so these checks come before the privilege and tool checks.
  EXPECT_THAT(runner_->Commands(), IsEmpty());
}

TEST_F(DriverTest, PreliminaryFailuresEndTheRunBeforeTheCommand) {
  const std::string user = "uid=1000(ops) gid=1000(ops)\n";
  runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Ok(user));
  InstallRun not_root =
      InstallPackages(Host(), {{"base", "u"}}, {{.URL = "alpha"}}, "install", "/tmp/r.conf", {});
  EXPECT_FALSE(not_root.error.has_value());
  EXPECT_EQ(not_root.data.Code, 1);
  EXPECT_EQ(not_root.data.Message, "需要root权限");
  // The not-root result has code 1 and no error, as with CheckUserPrivilege alone.
  EXPECT_THAT(*not_root.data.StdOut, ElementsAre("当前用户" + user, ""));

  runner_->Answer("LANG=en_US.UTF-8 id", FakeRunner::Ok(kRootId));
  runner_->Answer("which dnf", FakeRunner::Exit(1));
  runner_->Answer("which yum", FakeRunner::Exit(1));
  InstallRun no_tool =
      InstallPackages(Host(), {{"base", "u"}}, {{.URL = "alpha"}}, "install", "/tmp/r.conf", {});
  EXPECT_FALSE(no_tool.error.has_value());
  EXPECT_EQ(no_tool.data.Code, 2);
  EXPECT_EQ(no_tool.data.Message, "yum或dnf未安装");

  runner_->Answer("which dnf", FakeRunner::Ok());
  // The repository directory is empty, so this host tree has no release file; that is an error
  // with code 0 and no stdout.
  InstallRun no_release = InstallPackages(Host(repo_dir_.path().string()), {{"base", "u"}},
                                          {{.URL = "alpha"}}, "install", "/tmp/r.conf", {});
  ASSERT_TRUE(no_release.error.has_value());
  EXPECT_EQ(no_release.error->text(), "系统版本文件路径不存在");
  EXPECT_EQ(no_release.data.Code, 0);
  EXPECT_FALSE(no_release.data.StdOut.has_value());

  // In none of the three runs did any command containing "install" reach the runner.
  for (const std::string& cmd : runner_->Commands())
    EXPECT_THAT(cmd, ::testing::Not(HasSubstr("install")));
}

TEST_F(DriverTest, OutcomeOfTheCommandIsClassified) {
  struct Case {
    const char* name;
    utils::CmdResult result;
    std::int64_t code;
    std::string message;
    bool error;
  };
  const std::string deps_err =
      "Error: \n Problem: conflicting requests\n  - nothing provides libx.so.1 needed by "
      "pkg-1.0-1.x86_64\n";
  // A non-zero exit or a time-out is code 9 with an error; stderr about disk space or the rpm
  // database is code 9 without one; a dependency report is 8; a no-op is 5; output without
  // "Complete!" is 10, and its message uses the update wording.
  const std::vector<Case> cases = {
      {"exit status 1", FakeRunner::Exit(1, "partial out", "Error: x"), 9, "软件包安装失败", true},
      {"time-out", {"half", "", 0, utils::CmdTimeoutError()}, 9, "软件包安装失败", true},
      {"disk full",
       {"Complete!\n", "磁盘剩余空间不足 2 MB\n", 0, std::nullopt},
       9,
       "磁盘空间不足，请尝试释放磁盘空间。",
       false},
      {"rpm database",
       {"", "error: cannot open Packages database in /var/lib/rpm\n", 0, std::nullopt},
       9,
       "软件包元数据损坏，尝试使用'rpm --rebuilddb'修复",
       false},
      {"dependency",
       {"Dependencies resolved.\n", deps_err, 0, std::nullopt},
       8,
       "软件包pkg-1.0-1.x86_64需要的依赖项libx.so.1无法找到,可能为软件包组中缺少依赖包;",
       false},
      {"no-op",
       {"Dependencies resolved.\nNothing to do.\nComplete!\n", "", 0, std::nullopt},
       5,
       std::string(kNoOpText),
       false},
      {"incomplete", {"Running transaction\n", "", 0, std::nullopt}, 10, "升级软件包错误", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->Clear();
    AnswerChecks();
    // Every command not answered by AnswerChecks gets this case's result.
    runner_->AnswerOthers([&](const FakeRunner::Call&) { return c.result; });
    InstallRun run =
        InstallPackages(Host(), {{"base", "u"}}, {{.URL = "alpha"}}, "update", "/tmp/r.conf", {});
    EXPECT_EQ(run.data.Code, c.code);
    EXPECT_EQ(run.data.Message, c.message);
    EXPECT_EQ(run.error.has_value(), c.error);
    // For code 9, stdout and stderr each hold the whole text as one entry, not split into lines.
    if (c.code == 9) {
      // The whole outputs are kept, one entry each.
      EXPECT_THAT(*run.data.StdOut, ElementsAre(c.result.std_out));
      EXPECT_THAT(*run.data.StdErr, ElementsAre(c.result.std_err));
    }
    EXPECT_EQ(runner_->Commands().size(), 3u);  // id, which, the command: no retry
  }
}

TEST(PkgRecordsTest, JsonKeysAndAbsentLists) {
  InstallData d;
  d.Code = 5;
  d.Message = "m";
  d.StdOut = Lines{"a"};
  // Fields are written under lower-case keys; an unset list is null, and an empty transaction id
  // is an empty string.
  types::Json j = d;
  EXPECT_EQ(j.dump(), R"({"code":5,"message":"m","stdout":["a"],"stderr":null,"transaction":"",)"
                      R"("alteredPkgs":null})");
  InstallScanData s;
  s.StdOut = Lines{""};
  s.StdErr = Lines{""};
  s.TransactionID = "7";
  // The dump lists Install before Upgrade, in key order rather than the order given here.
  s.AlteredPkgs = AlteredMap{{"Upgrade", {"x-2-1.noarch"}}, {"Install", {}}};
  s.Scan = "x 2 1 noarch 0 (none)\n";
  EXPECT_EQ(types::Json(s).dump(),
            R"({"stdout":[""],"stderr":[""],"transaction":"7","alteredPkgs":{"Install":[],)"
            R"("Upgrade":["x-2-1.noarch"]},"scan":"x 2 1 noarch 0 (none)\n"})");
  CmdReslut c;
  c.Stdout = Lines{"", ""};
  // The privilege and tool result writes stderr as null when unset.
  EXPECT_EQ(types::Json(c).dump(), R"({"code":0,"message":"","stdout":["",""],"stderr":null})");
}

TEST(PkgRecordsTest, PatchBodyDecodesWhatItCan) {
  auto ok = DecodePatchInstallInfo(
      R"({"messageId":"m1","repos":[{"id":"base","url":"file:///r"}],)"
      R"("packages":[{"name":"a","version":"1","release":"2","arch":"noarch","epoch":"3",)"
      R"("url":"a-1-2"}],"checkDeps":true,"excludePackages":["k*"]})");
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.info.MessageId, "m1");
  ASSERT_EQ(ok.info.Repos.size(), 1u);
  EXPECT_EQ(ok.info.Repos[0].URL, "file:///r");
  ASSERT_EQ(ok.info.Packages.size(), 1u);
  EXPECT_EQ(ok.info.Packages[0].Epoch, "3");
  EXPECT_EQ(ok.info.Packages[0].URL, "a-1-2");
  EXPECT_TRUE(ok.info.CheckDeps);
  EXPECT_THAT(ok.info.ExcludePackages, ElementsAre("k*"));
  EXPECT_EQ(types::Json(ok.info)["packages"][0]["arch"], "noarch");

  // "repos" as a string is a decoding error, yet fields that did decode, here the packages, are
  // kept.
  auto partial = DecodePatchInstallInfo(R"({"repos":"x","packages":[{"url":"b"}]})");
  ASSERT_TRUE(partial.error.has_value());
  EXPECT_EQ(partial.error->text(),
            "json: cannot unmarshal string into field repos of type []object");
  ASSERT_EQ(partial.info.Packages.size(), 1u);
  EXPECT_EQ(partial.info.Packages[0].URL, "b");

  // Text that is not JSON gives an error and an empty info.
  auto not_json = DecodePatchInstallInfo("not json");
  EXPECT_TRUE(not_json.error.has_value());
  EXPECT_TRUE(not_json.info.Repos.empty());
}

TEST(StringSetTest, SetOperationsLeaveTheirOperands) {
  StringSet a = NewStringSet();
  a.Add("CVE-1");
  a.Add("CVE-2");
  // A default-constructed set takes Add just as one from NewStringSet does.
  StringSet b;
  b.Add("CVE-2");
  b.Add("CVE-3");
  auto sorted = [](const StringSet& s) {
    auto e = s.Elements();
    std::sort(e.begin(), e.end());
    return e;
  };
  EXPECT_THAT(sorted(a.Union(b)), ElementsAre("CVE-1", "CVE-2", "CVE-3"));
  EXPECT_THAT(sorted(a.Intersection(b)), ElementsAre("CVE-2"));
  EXPECT_THAT(sorted(a.Difference(b)), ElementsAre("CVE-1"));
  // A null operand counts as the empty set: union and difference return a's elements, intersection
  // is empty.
  EXPECT_THAT(sorted(a.Union(nullptr)), ElementsAre("CVE-1", "CVE-2"));
  EXPECT_TRUE(a.Intersection(nullptr).IsEmpty());
  EXPECT_THAT(sorted(a.Difference(nullptr)), ElementsAre("CVE-1", "CVE-2"));
  // None of the operations changed a or b.
  EXPECT_THAT(sorted(a), ElementsAre("CVE-1", "CVE-2"));
  EXPECT_THAT(sorted(b), ElementsAre("CVE-2", "CVE-3"));
  EXPECT_TRUE(a.Contains("CVE-1"));
  a.Clear();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.Contains("CVE-1"));
}

}  // namespace
}  // namespace oska::event::tools
