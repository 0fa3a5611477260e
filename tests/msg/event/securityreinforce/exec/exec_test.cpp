/*
 * Tests the apply handler in two parts. The first is parseSecurityOutput, which splits the tool's
 * printed run into a test-scan section, an apply section and trimmed summary fields. The second is
 * SecurityReinforceExec, run against a HardeningWorld whose recorded calls show the order of the
 * list, select, restore, apply and report commands. A table of faults, each set on one command
 * option through the world's state, checks the code and message the handler answers for each
 * failing step.
 */
#include "msg/event/securityreinforce/exec/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msg/event/securityreinforce/world.h"
#include "support/handler_kit.h"

namespace oska::event::securityreinforce::exec {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::HandlerKit;
using testing::HardeningWorld;
using testing::RunTask;

const auto* const kTrust = testing::HardeningTrust();

json Data(const testing::TaskAnswer& a) { return json::parse(a.bytes)["data"]; }

// The calls from the first applied-list query on.
std::vector<std::string> FromApplied(const std::vector<std::string>& calls) {
  // Returns the calls from the first '-a' on, or nothing if none was made, so the import and list
  // calls before it stay out of the comparison.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "security-reinforce -a") return {calls.begin() + i, calls.end()};
  }
  return {};
}

// Carries colour codes around statuses, a three-field row that lands in neither section, a summary
// value padded with spaces, and a summary key that is not kept.
const char kReport[] =
    "开始按照测试扫描模式检查模板[基线]\n"
    "----\n"
    "安全加固项|状态\n"
    "口令复杂度|\x1b[31m不符合\x1b[0m\n"
    "开始加固模板[基线]\n"
    "安全加固项|结果\n"
    "口令复杂度|\x1b[1;32m成功\x1b[0m\n"
    "坏行|a|b\n"
    "加固结果：\n"
    "发现问题项数：1\n"
    "完成加固项数： 1 \n"
    "等待加固项数：0\n"
    "加固开始时间：2026-01-02 03:04:05\n"
    "加固持续时间：2s\n"
    "别的：不要\n";

TEST(ParseSecurityOutput, SectionsAndSummary) {
  // Rows go under the section whose start line comes before them, and summary values become
  // trimmed strings, so ' 1 ' turns into "1".
  json full = parseSecurityOutput(kReport);
  EXPECT_EQ(full, json::parse(R"({
    "测试扫描": {"口令复杂度": "不符合"},
    "开始加固": {"口令复杂度": "成功"},
    "发现问题项数": "1", "完成加固项数": "1", "等待加固项数": "0",
    "加固开始时间": "2026-01-02 03:04:05", "加固持续时间": "2s"})"));
  // Colour codes change nothing.
  std::string plain = kReport;
  for (const char* code : {"\x1b[31m", "\x1b[0m", "\x1b[1;32m"}) {
    for (auto at = plain.find(code); at != std::string::npos; at = plain.find(code)) {
      plain.erase(at, std::string(code).size());
    }
  }
  EXPECT_EQ(parseSecurityOutput(plain), full);

  std::string report = kReport;
  // Starting at the apply header leaves no test-scan key at all.
  json no_test = parseSecurityOutput(report.substr(report.find("开始加固模板")));
  EXPECT_FALSE(no_test.contains("测试扫描"));
  EXPECT_EQ(no_test["开始加固"], json::parse(R"({"口令复杂度": "成功"})"));
  // Cut before the summary, only the test-scan section remains.
  json no_summary = parseSecurityOutput(report.substr(0, report.find("加固结果：")));
  EXPECT_EQ(no_summary, json::parse(R"({"测试扫描": {"口令复杂度": "不符合"}})"));
  // An apply start before the test-scan start gives an empty test-scan section.
  json reversed = parseSecurityOutput("开始加固\na|b\n开始按照测试扫描\nc|d\n加固结果：\n");
  EXPECT_EQ(reversed["测试扫描"], json::object());
}

class ExecTest : public ::testing::Test {
 protected:
  // Builds a new handler on the fixture's kit and world, both fresh for each test.
  std::shared_ptr<SecurityReinforceExec> Handler() {
    return kit_.Make<SecurityReinforceExec>(world_.Deps(kit_));
  }
  HandlerKit kit_;
  HardeningWorld world_;
};

TEST_F(ExecTest, AppliesTheRequestedTemplateAfterRestoringWhateverIsApplied) {
  // In the calls below, base.conf is selected as 3 and strict.conf as 4.
  std::string base = world_.PutTemplate("base.conf", "基线", {"口令复杂度", "审计日志"});
  std::string strict = world_.PutTemplate("strict.conf", "严格", {"登录锁定"});
  auto handler = Handler();

  // Nothing applied: import, select, apply.
  auto first = RunTask(*handler, world_.Body("base.conf", base), "m-1");
  ASSERT_EQ(first.result.Code, 0) << first.result.Content;
  EXPECT_EQ(first.result.Content, "安全加固成功");
  EXPECT_EQ(first.result.Type, SECURITYREINFORCEEXEC);
  json data = Data(first);
  EXPECT_EQ(data["scan_info"]["开始加固"],
            json::parse(R"({"口令复杂度": "成功", "审计日志": "成功"})"));
  EXPECT_EQ(data["scan_info"]["测试扫描"],
            json::parse(R"({"口令复杂度": "不符合", "审计日志": "不符合"})"));
  EXPECT_EQ(data["scan_info"]["完成加固项数"], "2");
  EXPECT_EQ(data["report"], "加固报告: 基线\n口令复杂度\n审计日志\n");
  EXPECT_THAT(FromApplied(world_.Calls()),
              ElementsAre("security-reinforce -a", "security-reinforce -t 3",
                          "security-reinforce -f", "security-reinforce -o report"));

  // Another template applied: it is selected and restored first.
  world_.ClearCalls();
  auto second = RunTask(*handler, world_.Body("strict.conf", strict));
  ASSERT_EQ(second.result.Code, 0) << second.result.Content;
  EXPECT_THAT(FromApplied(world_.Calls()),
              ElementsAre("security-reinforce -a", "security-reinforce -t 3",
                          "security-reinforce -r", "security-reinforce -t 4",
                          "security-reinforce -f", "security-reinforce -o report"));
  ASSERT_EQ(world_.State()["applied"].size(), 1u);
  // After the restore, only strict.conf, at index 4, is applied.
  EXPECT_EQ(world_.State()["applied"][0]["index"], 4);

  // The requested template itself applied: restored and applied again (the command refuses to
  // apply an applied template).
  world_.ClearCalls();
  auto third = RunTask(*handler, world_.Body("strict.conf", strict));
  ASSERT_EQ(third.result.Code, 0) << third.result.Content;
  EXPECT_THAT(FromApplied(world_.Calls()),
              ElementsAre("security-reinforce -a", "security-reinforce -t 4",
                          "security-reinforce -r", "security-reinforce -t 4",
                          "security-reinforce -f", "security-reinforce -o report"));
}

TEST_F(ExecTest, FailuresOfTheCommandAnswerWithTheirStep) {
  std::string md5 = world_.PutTemplate("base.conf", "基线", {"一"});
  struct Case {
    const char* option;
    json fault;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"-f", {{"exit", 1}, {"output", "磁盘已满"}}, "安全加固异常: 磁盘已满\n exit status 1"},
      {"-f", {{"exit", 0}, {"output", "未完成"}}, "安全加固异常: 未完成\n"},
      {"-a", {{"exit", 2}, {"output", "坏了"}}, "获取已加固安全模板列表异常: 坏了\n exit status 2"},
      {"-o", {{"exit", 0}, {"output", "没有报告"}}, "导出报告异常: 没有报告\n code 0"},
  };
  auto handler = Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The whole faults object is replaced, so each case faults exactly one option.
    world_.EditState([&](json& s) { s["faults"] = json{{c.option, c.fault}}; });
    auto a = RunTask(*handler, world_.Body("base.conf", md5));
    // Each failing step answers 20501 with its own prefix. An exit-0 apply without a summary and
    // an export without a saved path also fail, the latter adding ' code 0'.
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_EQ(a.result.Content, c.content);
    // A failed run sends no scan result and an empty report.
    EXPECT_TRUE(Data(a)["scan_info"].is_null());
    EXPECT_EQ(Data(a)["report"], "");
  }
}

}  // namespace
}  // namespace oska::event::securityreinforce::exec
