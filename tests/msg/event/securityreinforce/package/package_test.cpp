// The install, update and uninstall of the hardening command's package: real packages built
// here (1.0-1, 1.1-1 and an epoch), fetched over HTTPS from the simulator, checked and installed
// by the real rpm and dnf in a private installroot. Beside them the version rules and the
// verdicts on rpm's package check as tables, and the runner's time-out through a recording
// runner.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "msg/event/securityreinforce/common/package.h"
#include "msg/event/securityreinforce/srinstall/srinstall.h"
#include "msg/event/securityreinforce/uninstall/uninstall.h"
#include "msg/event/securityreinforce/update/update.h"
#include "msg/event/securityreinforce/world.h"
#include "msg/event/tools/package/rpm_check.h"
#include "support/handler_kit.h"
#include "support/pkg_bed.h"
#include "support/test_rpm.h"

namespace oska::event::securityreinforce {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Taken at namespace scope, so it exists before any test body runs.
const auto* const kTrust = testing::HardeningTrust();

constexpr const char* kTool = "security-reinforce";

// The simulator serving the packages, the installroot, the packages and the handler kit.
struct PackageWorld {
  // Members are built in declaration order, so the bed's environment is set after the server's.
  testing::HardeningWorld server;
  testing::PkgBed bed;  // after the server: its PATH is the one that counts
  // Builds the packages that Built and the damaged-package test serve.
  testing::RpmBuilder rpms;
  testing::HandlerKit kit;

  // Serves `rpm` under its own name and answers its URL.
  std::string Serve(const fs::path& rpm) {
    // Copies into the server's files/pkg directory, which Url exposes under pkg/. Overwriting lets
    // a rebuilt package with the same name replace the old one.
    const fs::path at = server.dir() / "files/pkg" / rpm.filename();
    fs::create_directories(at.parent_path());
    fs::copy_file(rpm, at, fs::copy_options::overwrite_existing);
    return server.Url("pkg/" + rpm.filename().string());
  }
  std::string Built(const std::string& version, const std::string& epoch = "") {
    // Builds name, version, release "1" and an optional epoch. A failure is recorded without
    // stopping the test, and the empty URL then fails the request instead.
    auto rpm = rpms.Build(kTool, version, "1", epoch);
    if (!rpm.ok()) {
      ADD_FAILURE() << rpm.error().text();
      return "";
    }
    return Serve(*rpm);
  }
  static std::string Body(const std::string& url) {
    // The handlers name the downloaded file after the URL, as the time-out test shows with
    // var/tmp/sr.rpm, so this file_name is not used for it.
    return nlohmann::json{{"medium_path", url}, {"file_name", "ignored.rpm"}}.dump();
  }
  HandlerDeps Deps() { return server.Deps(kit); }
  // Lines of the wrappers' log that ran the package manager.
  std::vector<std::string> PackageManagerRuns() const {
    // Splits the bed's command log on newlines and keeps lines that start with yum or dnf. A last
    // line without a newline is still read, and a trailing newline ends the loop without an empty
    // line.
    std::vector<std::string> out;
    std::string log = bed.CommandLog();
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(start, end - start);
      if (line.rfind("yum", 0) == 0 || line.rfind("dnf", 0) == 0) out.push_back(line);
      start = end + 1;
    }
    return out;
  }
};

// Packages at 1.0, 1.1 and 0.9 with epoch 1, served side by side.
TEST(SecurityReinforceInstall, InstallsWhenAbsentSkipsWhenAsNewAndFollowsEpochs) {
  PackageWorld w;
  ASSERT_TRUE(w.bed.ok()) << w.bed.error();
  auto handler = w.kit.Make<srinstall::SecurityReinforceInstall>(w.Deps());
  const std::string v10 = w.Built("1.0");
  const std::string v11 = w.Built("1.1");
  const std::string e1 = w.Built("0.9", "1");

  {
    SCOPED_TRACE("absent: installed without a query of the installed version");
    auto a = testing::RunTask(*handler, PackageWorld::Body(v10));
    EXPECT_EQ(a.result.Code, 0) << a.result.Content;
    EXPECT_THAT(a.result.Content, StartsWith("安装成功\n "));
    EXPECT_EQ(a.result.Data["version"], "1.0");
    EXPECT_EQ(a.result.Data["release"], "1");
    EXPECT_EQ(a.result.Type, SECURITYREINFORCEINSTALL);
    EXPECT_EQ(a.result.UUID, "agent-uuid-1");
    EXPECT_EQ(w.bed.Installed(kTool), "security-reinforce-1.0-1");
    // The bed logs each argument in brackets, so this checks that no rpm query naming the tool
    // with --nosignature ran before the first install.
    EXPECT_THAT(w.bed.CommandLog(), Not(HasSubstr("[--nosignature] [security-reinforce]")));
    EXPECT_TRUE(w.kit.Leftovers("var/tmp").empty());
  }
  {
    SCOPED_TRACE("as new: nothing installed, the file removed");
    const std::size_t runs = w.PackageManagerRuns().size();
    auto a = testing::RunTask(*handler, PackageWorld::Body(v10));
    EXPECT_EQ(a.result.Code, 0);
    // The same version already installed is answered with its version string, empty data fields
    // and no new yum or dnf run. The downloaded file is still removed.
    EXPECT_EQ(a.result.Content, "已安装成功\n 版本号:1.0-1");
    EXPECT_EQ(a.result.Data["version"], "");
    EXPECT_EQ(a.result.Data["release"], "");
    EXPECT_EQ(w.PackageManagerRuns().size(), runs);
    EXPECT_TRUE(w.kit.Leftovers("var/tmp").empty());
  }
  {
    SCOPED_TRACE("older installed: the newer one goes in");
    auto a = testing::RunTask(*handler, PackageWorld::Body(v11));
    EXPECT_EQ(a.result.Code, 0) << a.result.Content;
    EXPECT_EQ(a.result.Data["version"], "1.1");
    // 1.1 is newer than the installed 1.0, so it replaces it.
    EXPECT_EQ(w.bed.Installed(kTool), "security-reinforce-1.1-1");
  }
  {
    SCOPED_TRACE("an epoch outweighs the version");
    auto a = testing::RunTask(*handler, PackageWorld::Body(e1));
    EXPECT_EQ(a.result.Code, 0) << a.result.Content;
    EXPECT_EQ(a.result.Data["version"], "0.9");
    // Epoch 1 outranks epoch 0, so 0.9 with epoch 1 is newer than 1.1. After that a 1.1 request
    // counts as older and leaves 1:0.9-1 in place.
    EXPECT_EQ(w.bed.Installed(kTool), "security-reinforce-1:0.9-1");
    auto again = testing::RunTask(*handler, PackageWorld::Body(v11));
    EXPECT_EQ(again.result.Content, "已安装成功\n 版本号:1:0.9-1");
    EXPECT_EQ(w.bed.Installed(kTool), "security-reinforce-1:0.9-1");
  }
}

TEST(SecurityReinforceUpdate, UpdatesToTheNewerPackage) {
  PackageWorld w;
  ASSERT_TRUE(w.bed.ok()) << w.bed.error();
  auto install = w.kit.Make<srinstall::SecurityReinforceInstall>(w.Deps());
  auto update = w.kit.Make<update::SecurityReinforceUpdate>(w.Deps());
  ASSERT_EQ(testing::RunTask(*install, PackageWorld::Body(w.Built("1.0"))).result.Code, 0);

  // Update goes from 1.0 to 1.1 and answers with its own prefix and type.
  auto a = testing::RunTask(*update, PackageWorld::Body(w.Built("1.1")));
  EXPECT_EQ(a.result.Code, 0) << a.result.Content;
  EXPECT_THAT(a.result.Content, StartsWith("升级成功\n "));
  EXPECT_EQ(a.result.Data["version"], "1.1");
  EXPECT_EQ(a.result.Data["release"], "1");
  EXPECT_EQ(a.result.Type, SECURITYREINFORCEUPDATE);
  EXPECT_EQ(w.bed.Installed(kTool), "security-reinforce-1.1-1");
  EXPECT_TRUE(w.kit.Leftovers("var/tmp").empty());
}

TEST(SecurityReinforcePackage, ADamagedPackageIsRefusedBeforeYumRuns) {
  PackageWorld w;
  ASSERT_TRUE(w.bed.ok()) << w.bed.error();
  auto good = w.rpms.Build(kTool, "1.0", "1");
  ASSERT_TRUE(good.ok()) << good.error().text();
  // Derived from the intact package so that only its damage makes the check fail.
  auto bad = w.rpms.Damaged(*good);
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  const std::string url = w.Serve(*bad);

  std::vector<std::shared_ptr<EventHandler>> handlers = {
      w.kit.Make<srinstall::SecurityReinforceInstall>(w.Deps()),
      w.kit.Make<update::SecurityReinforceUpdate>(w.Deps())};
  for (const auto& handler : handlers) {
    SCOPED_TRACE(handler->type());
    auto a = testing::RunTask(*handler, PackageWorld::Body(url));
    EXPECT_EQ(a.result.Code, 20501);
    // Both handlers refuse at rpm's package check and give the same prefix, and the downloaded
    // file is removed after the refusal.
    EXPECT_THAT(a.result.Content, StartsWith("安全加固工具校验失败 : rpm -K: "));
    EXPECT_TRUE(w.kit.Leftovers("var/tmp").empty());
  }
  EXPECT_TRUE(w.PackageManagerRuns().empty()) << w.bed.CommandLog();
  // rpm ran with -Kv and '--' before the path, no package manager ran, and nothing was installed.
  EXPECT_THAT(w.bed.CommandLog(), HasSubstr("rpm [-Kv] [--]"));
  EXPECT_EQ(w.bed.Installed(kTool), "");
}

TEST(SecurityReinforceIUnInstall, RemovesThePackage) {
  PackageWorld w;
  ASSERT_TRUE(w.bed.ok()) << w.bed.error();
  auto install = w.kit.Make<srinstall::SecurityReinforceInstall>(w.Deps());
  ASSERT_EQ(testing::RunTask(*install, PackageWorld::Body(w.Built("1.0"))).result.Code, 0);
  auto uninstall = w.kit.Make<uninstall::SecurityReinforceIUnInstall>(w.Deps());
  // Uninstall takes an empty body; it needs no package file.
  auto a = testing::RunTask(*uninstall, "");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_EQ(a.result.Content, "卸载成功！");
  EXPECT_THAT(a.result.Data["stdout"].get<std::string>(), HasSubstr("Removed:"));
  // The stdout in the answer holds the removal report with no newline characters left in it.
  EXPECT_THAT(a.result.Data["stdout"].get<std::string>(), Not(HasSubstr("\n")));
  EXPECT_EQ(a.result.Data["returncode"], 0);
  EXPECT_EQ(w.bed.Installed(kTool), "");
}

// yum's own exit status counts, not that of the filter behind it.
TEST(SecurityReinforceIUnInstall, AFailedRemovalIsReportedThroughThePipe) {
  testing::HandlerKit kit;
  testing::TempDir bin;
  // The yum linked from OSKA_FAKES_DIR is placed first on PATH and driven through the OSKA_FAKE_*
  // variables set below.
  fs::create_symlink(std::string(OSKA_FAKES_DIR) + "/yum", bin.path() / "yum");
  testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  testing::ScopedEnv log("OSKA_FAKE_LOG", bin.File("calls.log"));
  testing::ScopedEnv exit_code("OSKA_FAKE_YUM_EXIT", "1");
  testing::ScopedEnv out("OSKA_FAKE_YUM_OUT", "Error: transaction failed");
  auto handler = kit.Make<uninstall::SecurityReinforceIUnInstall>(kit.SystemDeps());
  auto a = testing::RunTask(*handler, "");
  EXPECT_EQ(a.result.Code, 20501);
  // The answer joins the output and the exit status, while the data keeps stdout empty and
  // returncode 0.
  EXPECT_EQ(a.result.Content, "软件包卸载异常\n Error: transaction failed\n exit status 1");
  EXPECT_EQ(a.result.Data["stdout"], "");
  EXPECT_EQ(a.result.Data["returncode"], 0);
  // Exactly one yum call, with this command line, was made.
  EXPECT_EQ(testing::ReadFile(bin.File("calls.log")), "yum -y remove security-reinforce\n");
}

TEST(SecurityReinforcePackage, BadAddressesAndATimedOutYum) {
  testing::HardeningWorld server;
  testing::HandlerKit kit;
  HandlerDeps deps = server.Deps(kit);
  // Commands go to the kit's FakeRunner while downloads still reach the server.
  deps.runner = kit.runner;
  auto install = kit.Make<srinstall::SecurityReinforceInstall>(deps);
  {
    SCOPED_TRACE("a URL ending in /");
    auto a = testing::RunTask(*install, PackageWorld::Body(server.Url("pkg/")));
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_EQ(a.result.Content, "解析软件包名失败");
    // A medium_path that is not a string is refused with the same message.
    auto b = testing::RunTask(*install, R"({"medium_path": 7})");
    EXPECT_EQ(b.result.Content, "解析软件包名失败");
    // Both bad addresses are refused before any request reaches the server.
    EXPECT_EQ(server.Requests(), 0u);
  }
  {
    SCOPED_TRACE("yum runs into its time-out");
    server.PutFile("pkg/sr.rpm", "package bytes");
    // rpm's check passes, yum reports a time-out after printing 'partial', and every other command
    // succeeds.
    kit.runner->AnswerOthers([](const testing::FakeRunner::Call& call) {
      if (call.command.rfind("rpm -Kv", 0) == 0) {
        return testing::FakeRunner::Ok("sr.rpm:\n    Header SHA256 digest: OK\n");
      }
      if (call.command.rfind("yum ", 0) == 0) {
        return utils::CmdResult{"partial", "", 0, utils::CmdTimeoutError()};
      }
      return testing::FakeRunner::Ok();
    });
    auto a = testing::RunTask(*install, PackageWorld::Body(server.Url("pkg/sr.rpm")));
    EXPECT_EQ(a.result.Code, 20501);
    // The content is the prefix, '\n ', stdout 'partial', '\n ', the empty stderr, '\n ' and the
    // time-out text.
    EXPECT_EQ(a.result.Content, "软件包安装异常\n partial\n \n 执行任务超时");
    const auto commands = kit.runner->Commands();
    ASSERT_FALSE(commands.empty());
    // The last command installs the local file, quoted, with every repository disabled, so yum
    // uses only that file.
    EXPECT_EQ(commands.back(), "yum install -y '" + kit.AgentPath("var/tmp/sr.rpm").string() +
                                   "' --disablerepo='*'");
    // Each call's time-out is at most 60.
    for (const auto& call : kit.runner->Calls()) EXPECT_LE(call.timeout, 60) << call.command;
    // The downloaded file is removed even after the time-out.
    EXPECT_TRUE(kit.Leftovers("var/tmp").empty());
  }
}

TEST(RpmVersion, ParsesAndComparesAsRpmDoes) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  // Each row is compared both ways. 1.10 beats 1.9 by number, release 2 is below 10, a letter
  // suffix adds weight, '~' sorts before the bare version and '^' after it. 'x:' counts as epoch
  // 0, a missing release is lower, 01 equals 1, and el8 beats el7.
  const Row rows[] = {
      {"1.0-1", "1.0-1", 0},      {"1.0-1", "1.1-1", -1},     {"1:0.9-1", "1.1-1", 1},
      {"1.10-1", "1.9-1", 1},     {"1.0-2", "1.0-10", -1},    {"1.0a-1", "1.0-1", 1},
      {"1.0~rc1-1", "1.0-1", -1}, {"1.0^git1-1", "1.0-1", 1}, {"x:1.0-1", "1.0-1", 0},
      {"1.0", "1.0-1", -1},       {"1.01-1", "1.1-1", 0},     {"2.0-1.el8", "2.0-1.el7", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(common::CompareRpmVersion(common::ParseRpmVersion(r.a), common::ParseRpmVersion(r.b)),
              r.order);
    EXPECT_EQ(common::CompareRpmVersion(common::ParseRpmVersion(r.b), common::ParseRpmVersion(r.a)),
              -r.order);
  }
  // String gives back the parsed form, dropping an epoch of 0.
  EXPECT_EQ(common::ParseRpmVersion("2:1.0-3.el8").String(), "2:1.0-3.el8");
  EXPECT_EQ(common::ParseRpmVersion("0:1.0").String(), "1.0");
}

TEST(RpmCheck, VerdictsOnRpmsOutput) {
  struct Row {
    const char* name;
    int exit_code;
    const char* output;
    bool ok;
  };
  // NOKEY with exit 1 still passes because the digests are OK, and older SHA1 and MD5 lines also
  // pass. A BAD line, a non-package, or exit 1 with no failing line is refused.
  const Row rows[] = {
      {"unsigned, intact", 0,
       "f.rpm:\n    Header SHA256 digest: OK\n    Payload SHA256 digest: OK\n", true},
      {"signed, key held", 0,
       "f.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK\n"
       "    Header SHA256 digest: OK\n    Payload SHA256 digest: OK\n",
       true},
      {"signed, key not held", 1,
       "f.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: NOKEY\n"
       "    Header SHA256 digest: OK\n    Payload SHA256 digest: OK\n",
       true},
      {"older rpm's form", 0,
       "f.rpm:\n    Header V3 RSA/SHA256 Signature, key ID f4a80eb5: OK\n"
       "    Header SHA1 digest: OK (9f1c2e)\n    MD5 digest: OK (77aa01)\n",
       true},
      {"bad signature", 1,
       "f.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: BAD\n"
       "    Header SHA256 digest: OK\n",
       false},
      {"damaged payload", 1,
       "f.rpm:\n    Header SHA256 digest: OK\n"
       "    Payload SHA256 digest: BAD (Expected 12ab != 34cd)\n",
       false},
      {"not a package", 1, "error: f.rpm: not an rpm package\n", false},
      {"failed without a reason", 1, "f.rpm:\n    Header SHA256 digest: OK\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(tools::JudgeRpmCheck(r.exit_code, r.output).ok(), r.ok);
  }
}

}  // namespace
}  // namespace oska::event::securityreinforce
