// Task types through the real agent, a real broker and the simulator as the server: tables of
// type, body and the answer the server gets. Nothing a task does reaches the host's own packages
// or files: the first table's bodies end at a step that touches nothing outside the agent's
// private roots (a body that does not decode, a host file missing below the private host root, a
// target that does not exist); the others run against stand-ins first on PATH: the real dnf and
// rpm in a private installroot, the hardening command's stand-in, and a systemctl and systemd-run
// that only record what they are asked. The two placeholder types never start, so the server
// gets no answer; the agent keeps running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "msg/event/securityreinforce/world.h"
#include "support/agent_harness.h"
#include "support/pkg_bed.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto* const kTrust = HardeningTrust();

struct TypeCase {
  const char* type;  // as the simulator names it
  std::int64_t code;
  std::string body;
  std::int64_t answer;  // -1: no answer within `timeout_s`
  int timeout_s = 30;
};

std::string Nested(int levels) {
  return R"({"app":{"systemd":{"x":)" + std::string(levels - 3, '[') +
         std::string(levels - 3, ']') + "}}}";
}

TEST(AllTypesEndToEnd, EachTypeAnswersTheServerWithItsCode) {
  auto h = AgentHarness::Start({});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const std::string missing = ((*h)->scratch() / "no-such-dir").string();
  const std::vector<TypeCase> cases = {
      // No catalogue file below the private host root: the read fails before anything runs.
      {"CONFIG_DIFF", 2, "{}", 20001},
      {"REGISTER", 12, "{}", 20001},
      // A value nested beyond the body decoder's limit (1,000 levels: the simulator itself
      // walks the body it sends; 100,000 once killed the agent, again at every restart).
      {"WRITECONFIG", 3, Nested(1000), 20402},
      {"CONFIGREMIND", 7, Nested(1000), 20402},
      // A field of the wrong kind: the type's bad-body answer.
      {"AGENTUPDATE", 9, R"({"preScrips": 1})", 20401},
      {"AGENTUNINSTALL", 10, R"({"uninstallMonitor": 1})", 20402},
      {"REPOMIRROR", 16,
       json{{"rsyncUser", "mirror"},
            {"webVip", "127.0.0.1"},
            {"rsyncModule", "my repo"},
            {"directoryPath", missing},
            {"password", "cA=="},
            {"bandwidth", 1},
            {"timeout", 5}}
           .dump(),
       20003},
      {"SCRIPT", 6, ScriptBody("true"), 0},
      {"PATCHREMIND", 8, "{}", -1, 5},
      {"SPUPGRADE", 13, "{}", -1, 5},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body.substr(0, 80));
    SimRun r = (*h)->Send(c.type, c.body, "", c.timeout_s);
    if (c.answer < 0) {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_FALSE(ResultOf(r).is_object()) << r.out;
      ASSERT_TRUE((*h)->AgentAlive()) << (*h)->AgentOutput();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
    json res = ResultOf(r);
    ASSERT_TRUE(res.is_object()) << r.out;
    EXPECT_EQ(res["code"], c.answer) << r.out.substr(0, 400);
    EXPECT_EQ(res["type"], c.code);
    EXPECT_EQ(res["uuid"], (*h)->uuid());
    ASSERT_TRUE((*h)->AgentAlive()) << (*h)->AgentOutput();
  }
}

// One task of a table whose rows run in order on one agent: the answer the server got, checked
// for the row's code, the type and this agent's UUID; the content begins with `content`.
struct Row {
  const char* type;
  std::int64_t code;
  std::string body;
  std::int64_t answer;
  std::string content;  // the start of the answer's content
};

json SendRow(AgentHarness& h, const Row& row, int timeout_s = 120) {
  SCOPED_TRACE(std::string(row.type) + " " + row.body.substr(0, 120));
  SimRun r = h.Send(row.type, row.body, "", timeout_s);
  EXPECT_EQ(r.status, 0) << r.err << h.AgentOutput();
  json res = ResultOf(r);
  if (!res.is_object()) {
    ADD_FAILURE() << "no answer: " << r.out;
    return json();
  }
  EXPECT_EQ(res["code"], row.answer) << r.out.substr(0, 600);
  EXPECT_EQ(res["type"], row.code);
  EXPECT_EQ(res["uuid"], h.uuid());
  EXPECT_THAT(res["content"].get<std::string>(), StartsWith(row.content)) << r.out.substr(0, 600);
  EXPECT_TRUE(h.AgentAlive()) << h.AgentOutput();
  return res;
}

// The package types against the real dnf and rpm in a private installroot, from a repository
// with an advisory: install alpha 1.0, repair the CVE (alpha 2.0), roll the repair back (alpha
// 1.0), update (alpha 2.0). Each type's malformed body is answered as the type answers one.
TEST(AllTypesEndToEnd, PackageTypesRunTheRealDnfInAnInstallroot) {
  PkgBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  ASSERT_EQ(AdvisoryRepo::Get().error(), "");
  auto h = AgentHarness::Start({.env = {"OSKA_PKG_BED=" + bed.dir().string()}});
  ASSERT_TRUE(h.ok()) << h.error().text();
  std::ofstream((*h)->host() / "etc/redhat-release")
      << "Red Hat Enterprise Linux release 8.6 (Ootpa)\n";
  const json repos = {{{"id", "oska-sec"}, {"url", AdvisoryRepo::Get().url()}}};
  const json alpha = {{{"name", "alpha"},
                       {"version", "2.0"},
                       {"release", "1"},
                       {"arch", "noarch"},
                       {"url", "alpha"}}};

  // Bodies with a field of the wrong kind: logged and run with what decoded, or refused.
  SendRow(**h, {"PATCHINSTALL", 4,
                json{{"repos", repos},
                     {"packages", {{{"name", "beta"}, {"url", "beta-1.0"}}}},
                     {"excludePackages", "none"}}
                    .dump(),
                0, "已安装软件包：  beta-"});
  EXPECT_EQ(bed.Installed("beta"), "beta-3:1.0-1");
  SendRow(**h, {"PATCHUPDATE", 5, R"({"repos": 7, "packages": "alpha"})", 20500,
                "因待升级的软件包均未安装，升级操作被忽略。忽略的软件包："});
  SendRow(**h, {"SCANISSUE", 14, json{{"repos", repos}, {"cveNames", "CVE-2024-0001"}}.dump(),
                20505, "CVE名称参数缺失"});
  SendRow(**h, {"PATCHROllBACK", 11, R"({"historyId": "1", "repos": {"repoParams": []}})", 20506,
                "解析JSON出错json: cannot unmarshal object"});
  EXPECT_EQ(bed.Installed("alpha"), "");

  json res = SendRow(**h, {"PATCHINSTALL", 4,
                           json{{"repos", repos},
                                {"packages", {{{"name", "alpha"}, {"url", "alpha-1.0"}}}},
                                {"excludePackages", json::array()}}
                               .dump(),
                           0, "已安装软件包：  alpha-1.0-1.noarch"});
  EXPECT_EQ(bed.Installed("alpha"), "alpha-1.0-1");

  res = SendRow(**h, {"SCANISSUE", 14,
                      json{{"repos", repos},
                           {"excludePackages", json::array()},
                           {"cveNames", {"CVE-2024-0001"}},
                           {"cveMap", {{"CVE-2024-0001", false}}},
                           {"upgradedLatest", false}}
                          .dump(),
                      0, "CVE修复成功"});
  // The advisory that fixes it closes its second CVE as well.
  EXPECT_THAT(res["data"]["repairCveNames"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("CVE-2024-0001", "CVE-2024-0002"));
  EXPECT_EQ(bed.Installed("alpha"), "alpha-2.0-1");
  const std::string repair = res["data"]["transaction"].is_string()
                                 ? res["data"]["transaction"].get<std::string>()
                                 : std::string();
  ASSERT_FALSE(repair.empty()) << res.dump();

  const std::string rollback_repos = json{{"repoParams", repos}}.dump();
  res = SendRow(
      **h,
      {"PATCHROllBACK", 11,
       json{{"messageId", "rb"}, {"historyId", repair}, {"repos", rollback_repos}}.dump(), 0, ""});
  EXPECT_EQ(bed.Installed("alpha"), "alpha-1.0-1");
  // The content is left unchecked: on this release the summary is read as the older tool
  // prints it, which dnf's output does not match; the run itself is in the data.
  EXPECT_THAT(res["data"]["stdout"].dump(), HasSubstr("Downgrading:"));

  res = SendRow(**h, {"PATCHUPDATE", 5, json{{"repos", repos}, {"packages", alpha}}.dump(), 0,
                      "已升级软件包：  alpha-2.0-1.noarch"});
  EXPECT_EQ(bed.Installed("alpha"), "alpha-2.0-1");
  // Every command of the package tools went to the wrappers, and the repository file each
  // named is gone.
  const std::string log = bed.CommandLog();
  EXPECT_THAT(log, HasSubstr("[history] [undo] [" + repair + "]"));
  for (size_t at = log.find("[--config] ["); at != std::string::npos;
       at = log.find("[--config] [", at + 1)) {
    const size_t start = at + 12;
    EXPECT_FALSE(std::filesystem::exists(log.substr(start, log.find(']', start) - start)));
  }
}

// The hardening types against the hardening command's stand-in and the simulator serving the
// template over HTTPS (a certificate the agent trusts through SSL_CERT_FILE); the tool's package
// comes from a server path that holds none, and its removal runs the real dnf in an installroot
// that never had it.
TEST(AllTypesEndToEnd, HardeningTypesRunTheToolsStandIn) {
  PkgBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  HardeningWorld world(HardeningWorld::Server::kProgram, OSKA_SIM_BIN);
  const std::string rel = "torva-manager/template/base.conf";
  const std::string md5 = world.PutTemplate(rel, "基线", {"口令复杂度", "登录锁定"});
  ASSERT_EQ(md5.size(), 32u);
  auto h =
      AgentHarness::Start({.env = {"OSKA_PKG_BED=" + bed.dir().string(),
                                   "OSKA_FAKE_SR_STATE=" + (world.dir() / "state.json").string(),
                                   "SSL_CERT_FILE=" + TestCert().cert.string()}});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const std::string package =
      json{{"file_name", "security-reinforce-1.0-1.x86_64.rpm"},
           {"medium_path", world.Url("download/security-reinforce-1.0-1.x86_64.rpm")}}
          .dump();

  const std::vector<Row> rows = {
      {"SECURITYREINFORCEINSTALL", 32, R"({"medium_path": 7})", 20501, "解析软件包名失败"},
      {"SECURITYREINFORCEINSTALL", 32, package, 20501, "安全加固工具下载失败 : "},
      {"SECURITYREINFORCEUPDATE", 34, R"({"medium_path": 7})", 20501, "解析软件包名失败"},
      {"SECURITYREINFORCEUPDATE", 34, package, 20501, "安全加固工具下载失败 : "},
      {"SECURITYREINFORCESCAN", 35, R"({"templatePath": 7})", 20501, "加固模板地址获取失败"},
      {"SECURITYREINFORCESCAN", 35, world.Body(rel, md5), 0, ""},
      {"SECURITYREINFORCEEXEC", 36, R"({"templatePath": 7})", 20501, "加固模板地址获取失败"},
      {"SECURITYREINFORCEEXEC", 36, world.Body(rel, md5), 0, ""},
      // These two read nothing of their body.
      {"SECURITYREINFORCEUNDO", 37, R"({"templatePath": 7})", 0, "安全加固还原成功"},
      {"SECURITYREINFORCEUNINSTALL", 33, R"({"medium_path": 7})", 0, "卸载成功！"},
      {"SECURITYREINFORCEUNINSTALL", 33, "{}", 0, "卸载成功！"},
  };
  for (const Row& row : rows) {
    json res = SendRow(**h, row);
    if (row.code == 35 && row.answer == 0) {
      EXPECT_EQ(res["data"]["report"], "扫描报告: 基线\n口令复杂度\n登录锁定\n");
    }
    if (row.code == 36 && row.answer == 0) {
      EXPECT_EQ(res["data"]["report"], "加固报告: 基线\n口令复杂度\n登录锁定\n");
    }
  }
  EXPECT_TRUE(world.State()["applied"].empty());
  EXPECT_THAT(bed.CommandLog(), HasSubstr("yum [-y] [remove] [security-reinforce]"));
}

// The monitoring script, and the OS-upgrade module's two types with a systemctl and
// systemd-run that only record their calls: the module is not running and does not start, so
// the registration's download from the (closed) server port and the switch both fail; a switch
// that only stops the agent hands over to the agent's own switch role, whose stop goes to the
// recording systemctl.
TEST(AllTypesEndToEnd, MonitorAndOsModuleTypesRunAgainstRecordingStandIns) {
  TempDir fakes{"oska-e2e-fakes"};
  const std::string calls = (fakes.path() / "calls.log").string();
  const char* old_path = std::getenv("PATH");
  ScopedEnv path{"PATH",
                 std::string(OSKA_FAKES_DIR) + ":" + (old_path ? old_path : "/usr/bin:/bin")};
  auto h = AgentHarness::Start({.env = {"OSKA_FAKE_LOG=" + calls, "OSKA_FAKE_SYSTEMCTL_EXIT=3"}});
  ASSERT_TRUE(h.ok()) << h.error().text();
  const json monitor = {{"script", base::Base64Encode("echo watched")}, {"timeout", 10}};
  json res = SendRow(**h, {"MONITORSCRIPT", 15, monitor.dump(), 0, ""});
  EXPECT_EQ(res["data"]["stdout"], "watched\n");
  res = SendRow(**h, {"MONITORSCRIPT", 15, R"({"script": 7, "timeout": 10})", 0, ""});
  EXPECT_EQ(res["data"]["stdout"], "");

  SendRow(**h, {"OSREGISTER", 23, R"({"logId": 7})", 20501, "下载介质失败 : "});
  SendRow(**h, {"OSREGISTER", 23, R"({"logId": "l1"})", 20501, "下载介质失败 : "});
  SendRow(**h, {"OSSWITCH", 31, R"({"onlyOff": "no"})", 20001, "启动OS升级模块服务失败"});
  SendRow(**h, {"OSSWITCH", 31, R"({"onlyOff": false})", 20001, "启动OS升级模块服务失败"});
  EXPECT_THAT(ReadFile(calls), HasSubstr("systemctl restart --quiet Strandway-agent"));
  SendRow(**h, {"OSSWITCH", 31, R"({"onlyOff": true})", 0, ""});
  // The switch role runs apart from the task; its stop reaches the recording systemctl.
  Eventually([&] { return ReadFile(calls).find("systemctl stop oska-agent") != std::string::npos; },
             std::chrono::seconds(60));
  EXPECT_THAT(ReadFile(calls), HasSubstr("systemctl stop oska-agent"));
}

}  // namespace
}  // namespace oska::testing
