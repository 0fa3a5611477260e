/*
 * Tests the scan handler, from parsing the command's printed scan output to full requests that run
 * against an HTTPS template server and a hardening command that records each call into a state
 * file. Each request checks the service, downloads the template and verifies its MD5. It then
 * imports the template or reuses one already installed, selects it by index, scans, and answers
 * the parsed summary together with the exported report. Failing requests must answer code 20501,
 * with null scan_info and an empty report, and must never import, export or select.
 */
#include "msg/event/securityreinforce/scan/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msg/event/securityreinforce/world.h"
#include "support/fake_runner.h"
#include "support/handler_kit.h"

namespace oska::event::securityreinforce::scan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::HandlerKit;
using testing::HardeningWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunTask;

// Registering the global environment at static initialisation makes the test server's certificate
// the only one trusted, once for the whole binary; the pointer itself is never read.
const auto* const kTrust = testing::HardeningTrust();

// Parses the whole answer as JSON and returns its "data" member; an answer that is not JSON makes
// parse throw.
json Data(const testing::TaskAnswer& a) { return json::parse(a.bytes)["data"]; }

// Keeps only import calls: rfind with position 0 matches just at the start, so this is a prefix
// test.
std::vector<std::string> Imports(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.rfind("security-reinforce -i ", 0) == 0) out.push_back(c);
  }
  return out;
}

// Expected here: colour escapes are stripped, a row with three fields and a row with an empty name
// are dropped, the values are trimmed (" 1s " gives "1s"), and a repeated summary key keeps its
// first value (1, not 99).
TEST(ParseScanOutput, ReadsTheSummaryAndTheItemTable) {
  // Lines of exactly 71 dashes bound the item table; the header row between them is not taken as
  // an item.
  const std::string dashes(71, '-');
  const std::string out = "开始按照模板[基线]进行扫描...\n" + dashes + "\n安全加固项 | 状态\n" +
                          dashes +
                          "\n口令复杂度 | \x1b[31m不符合\x1b[0m\n"
                          "登录锁定|符合\n"
                          "三|个|字段\n"
                          " | 空项\n" +
                          dashes +
                          "\n扫描结果：\n扫描开始时间：2026-01-02 03:04:05\n扫描持续时间： 1s \n"
                          "发现问题项数：1\n完成扫描项数：2\n等待扫描项数：0\n"
                          "发现问题项数：99\n";
  json j = parseScanOutput(out);
  EXPECT_EQ(j, json::parse(R"({
    "安全加固项": {"口令复杂度": "不符合", "登录锁定": "符合"},
    "扫描开始时间": "2026-01-02 03:04:05", "扫描持续时间": "1s",
    "发现问题项数": "1", "完成扫描项数": "2", "等待扫描项数": "0"})"));
  // Empty output still parses, to an empty object rather than an error.
  EXPECT_EQ(parseScanOutput(""), json::object());
  // Table rows count only after a line of 71 dashes.
  EXPECT_EQ(parseScanOutput("a|b\n")["安全加固项"], json::object());
}

class ScanTest : public ::testing::Test {
 protected:
  // Built with the world's dependencies, so downloads trust the world's server and commands reach
  // the world's bin directory placed first on PATH.
  std::shared_ptr<SecurityReinforceScan> Handler() {
    return kit_.Make<SecurityReinforceScan>(world_.Deps(kit_));
  }
  HandlerKit kit_;
  HardeningWorld world_;
};

// The full path: service check, list, import of the downloaded copy, list again to find its index
// (3 here), select, scan, export the report.
TEST_F(ScanTest, ImportsSelectsScansAndAnswersTheReport) {
  std::string md5 = world_.PutTemplate("templates/base.conf", "基线", {"口令复杂度", "审计日志"});
  auto handler = Handler();
  auto a = RunTask(*handler, world_.Body("templates/base.conf", md5), "m-scan");
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  EXPECT_EQ(a.result.Content, "安全加固扫描成功");
  EXPECT_EQ(a.result.MsgId, "m-scan");
  EXPECT_EQ(a.result.Type, SECURITYREINFORCESCAN);
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  json data = Data(a);
  EXPECT_EQ(data["scan_info"]["安全加固项"],
            json::parse(R"({"口令复杂度": "不符合", "审计日志": "不符合"})"));
  EXPECT_EQ(data["scan_info"]["发现问题项数"], "2");
  EXPECT_EQ(data["scan_info"]["等待扫描项数"], "0");
  EXPECT_EQ(data["report"], "扫描报告: 基线\n口令复杂度\n审计日志\n");

  // The download is stored under the agent's currentTemplate directory, named after the URL's last
  // segment.
  const fs::path current = kit_.AgentPath("var/tmp/securityreinforce/currentTemplate");
  const std::string local = (current / "base.conf").string();
  EXPECT_THAT(world_.Calls(), ElementsAre("systemctl is-active --quiet security-reinforce.service",
                                          "security-reinforce -l", "security-reinforce -i " + local,
                                          "security-reinforce -l", "security-reinforce -t 3",
                                          "security-reinforce -s", "security-reinforce -o report"));
  // The recorded selection must match the index found in the second listing.
  EXPECT_EQ(world_.State()["selected"], 3);
  // The report file is read and removed; the download stays until the next request.
  EXPECT_FALSE(fs::exists(world_.dir() / "security-report-1.txt"));
  EXPECT_EQ(testing::ReadFile(local), "TEMPLATE_NAME=基线\nITEM=口令复杂度\nITEM=审计日志\n");

  // The same template again: the installed one is exported, found identical and reused.
  world_.ClearCalls();
  auto again = RunTask(*handler, world_.Body("templates/base.conf", md5));
  ASSERT_EQ(again.result.Code, 0) << again.result.Content;
  // Because the installed copy matches the download, no import is run; the same index 3 is
  // selected again.
  EXPECT_THAT(Imports(world_.Calls()), ::testing::IsEmpty());
  EXPECT_THAT(world_.Calls(), Contains("security-reinforce -t 3"));
}

// Same template name with new content: the old index 3 is deleted exactly once, the new copy is
// imported once and gets the next index, 4.
TEST_F(ScanTest, ChangedTemplateIsDeletedOnceImportedAgainAndSelected) {
  std::string md5 = world_.PutTemplate("base.conf", "基线", {"一"});
  auto handler = Handler();
  ASSERT_EQ(RunTask(*handler, world_.Body("base.conf", md5)).result.Code, 0);
  std::string changed = world_.PutTemplate("base.conf", "基线", {"一", "二"});
  world_.ClearCalls();
  auto a = RunTask(*handler, world_.Body("base.conf", changed));
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  auto calls = world_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "security-reinforce -d 3"), 1);
  EXPECT_EQ(Imports(calls).size(), 1u);
  EXPECT_THAT(calls, Contains("security-reinforce -t 4"));
  // Two completed items match the two ITEM lines of the changed template.
  EXPECT_EQ(Data(a)["scan_info"]["完成扫描项数"], "2");
}

TEST_F(ScanTest, BuiltinTemplateIsSelectedWithoutExportOrImport) {
  // Whatever its content, a listed built-in name is taken as the command has it.
  std::string md5 = world_.PutTemplate("level3.conf", "安全三级", {"别的"});
  auto a = RunTask(*Handler(), world_.Body("level3.conf", md5));
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  auto calls = world_.Calls();
  EXPECT_THAT(calls, Contains("security-reinforce -t 2"));
  for (const auto& c : calls) {
    EXPECT_THAT(c, Not(HasSubstr(" -e "))) << c;
    EXPECT_THAT(c, Not(HasSubstr(" -i "))) << c;
  }
}

TEST_F(ScanTest, TemplateRefusedBeforeTheCommandTouchesIt) {
  std::string md5 = world_.PutTemplate("base.conf", "基线", {"一"});
  std::string upper = md5;
  // Uppercasing the digest must still fail, which shows the MD5 comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The template name contains path segments; it has to be refused when the template's status is
  // checked, before any import.
  world_.PutTemplate("evil.conf", "../../etc/x", {"一"});
  // The evil template's own correct MD5, so only the name check can refuse it.
  const std::string evil_md5 = world_.Md5Of("evil.conf");
  struct Case {
    const char* name;
    std::string body;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"wrong md5", world_.Body("base.conf", std::string(32, '0')), "md5校验失败"},
      {"uppercase md5", world_.Body("base.conf", upper), "md5校验失败"},
      {"no templatePath", R"({"md5":"x"})", "加固模板地址获取失败"},
      {"not JSON", "{{", "加固模板地址获取失败"},
      {"URL ends with /", world_.Body("dir/", md5), "加固模板地址获取失败"},
      {"unsafe template name", world_.Body("evil.conf", evil_md5),
       "获取模板状态异常: 模板名称不合法: ../../etc/x"},
  };
  auto handler = Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.ClearCalls();
    auto a = RunTask(*handler, c.body);
    // Every case gets the same failure code; only the content tells them apart.
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_EQ(a.result.Content, c.content);
    EXPECT_TRUE(Data(a)["scan_info"].is_null());
    EXPECT_EQ(Data(a)["report"], "");
    for (const auto& call : world_.Calls()) {
      EXPECT_THAT(call, Not(HasSubstr(" -i "))) << call;
      EXPECT_THAT(call, Not(HasSubstr(" -t "))) << call;
      EXPECT_THAT(call, Not(HasSubstr(" -e "))) << call;
    }
  }
}

TEST_F(ScanTest, StoppedServiceAnswersBeforeAnyDownload) {
  std::string md5 = world_.PutTemplate("base.conf", "基线", {"一"});
  world_.EditState([](json& s) { s["service"] = "inactive"; });
  // The server records one line per request, so an unchanged count proves no download was tried.
  const std::size_t before = world_.Requests();
  auto a = RunTask(*Handler(), world_.Body("base.conf", md5));
  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "加固还原异常: 安全加固服务未启动, 请检查服务状态\n");
  EXPECT_EQ(world_.Requests(), before);
}

TEST_F(ScanTest, DownloadFailingThreeTimesAnswersWithEveryAttempt) {
  auto a = RunTask(*Handler(), world_.Body("missing.conf", std::string(32, 'a')));
  EXPECT_EQ(a.result.Code, 20501);
  // Each of the three attempts is listed, numbered, in the answer.
  EXPECT_EQ(a.result.Content,
            "加固模板下载失败 : All attempts fail:\n#1: unexpected status code: 404\n"
            "#2: unexpected status code: 404\n#3: unexpected status code: 404");
  EXPECT_EQ(kit_.logs.WithPrefix("Retry #").size(), 3u);
  // The download directory is left empty after all three attempts fail.
  EXPECT_TRUE(fs::is_empty(kit_.AgentPath("var/tmp/securityreinforce/currentTemplate")));
}

TEST_F(ScanTest, ScanWithoutItsMarkerFails) {
  std::string md5 = world_.PutTemplate("base.conf", "基线", {"一"});
  // The scan exits 0, but its output lacks the expected marker, so the output itself becomes the
  // error text.
  world_.EditState([](json& s) { s["faults"]["-s"] = {{"exit", 0}, {"output", "扫描中断"}}; });
  auto a = RunTask(*Handler(), world_.Body("base.conf", md5));
  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "安全加固扫描异常: 扫描中断\n");
}

// Shell text in the URL's last segment never reaches a command line: nothing runs at all.
TEST(ScanUnsafeUrl, RunsNothing) {
  for (const char* segment : {"a;touch%20x.conf", "a;reboot", "$(reboot).conf", "`reboot`.conf",
                              "a b.conf", "t.conf?x=1"}) {
    SCOPED_TRACE(segment);
    HandlerKit kit;
    // No world here: if any command ran, the kit's own runner would record it.
    auto handler = kit.Make<SecurityReinforceScan>();
    // Port 1 is never contacted; the URL is refused while its last segment is being checked.
    json body{{"templatePath", std::string("https://127.0.0.1:1/t/") + segment},
              {"md5", std::string(32, '0')}};
    auto a = RunTask(*handler, body.dump());
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_EQ(a.result.Content, "加固模板地址获取失败");
    EXPECT_THAT(kit.runner->Commands(), ::testing::IsEmpty());
  }
}

// An import that the command accepts but does not list leaves no template to select: index 0
// is never selected.
TEST_F(ScanTest, TemplateMissingAfterImportIsNotSelectedAsIndexZero) {
  std::string md5 = world_.PutTemplate("base.conf", "基线", {"一"});
  auto deps = world_.Deps(kit_);
  // Relies on commands it does not answer succeeding.
  auto fake = std::make_shared<FakeRunner>(FakeRunner::kPermissive);
  // The listing shows only the built-in template at index 1, so the imported name is never found.
  fake->Answer("security-reinforce -l",
               FakeRunner::Ok("当前选择的模板：\n---\n澄岳安全\n1|澄岳安全|内置\n"));
  deps.runner = fake;
  auto a = RunTask(*kit_.Make<SecurityReinforceScan>(deps), world_.Body("base.conf", md5));
  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "导入模板失败: 导入后模板列表中未找到模板 基线");
  // The pattern has no leading space, so it catches any selection call at all, including one for
  // index 0.
  for (const auto& c : fake->Commands()) EXPECT_THAT(c, Not(HasSubstr("-t "))) << c;
}

}  // namespace
}  // namespace oska::event::securityreinforce::scan
