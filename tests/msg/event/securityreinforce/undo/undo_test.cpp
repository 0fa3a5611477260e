/*
 * Tests the undo handler and its parser for restore output. The handler ignores the request body
 * and lists the applied templates with -a. For each, in order, it selects, restores and exports a
 * report, then answers the last template's name and report. A failed parse, a stopped service or a
 * failed selection answers 20501 and stops the loop, leaving the templates not yet reached in the
 * applied list.
 */
#include "msg/event/securityreinforce/undo/undo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msg/event/securityreinforce/world.h"
#include "support/fake_runner.h"
#include "support/handler_kit.h"

namespace oska::event::securityreinforce::undo {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::HandlerKit;
using testing::HardeningWorld;
using testing::RunTask;
using ::testing::StartsWith;

// Registers trust in the test server's certificate once for the binary; the pointer itself is
// never read.
const auto* const kTrust = testing::HardeningTrust();

// Returns the answer's "data" member; a non-JSON answer makes parse throw.
json Data(const testing::TaskAnswer& a) { return json::parse(a.bytes)["data"]; }

// The heading line starting with the restore marker names the section key, colour escapes are
// stripped, and each summary line becomes a string field.
TEST(ParseRestoreOutput, SectionAndSummary) {
  json j = parseRestoreOutput(
      "开始还原模板[基线]\n----\n安全加固项|结果\n口令复杂度|\x1b[1;32m已还原\x1b[0m\n"
      "还原结果：\n上次加固项数：1\n还原成功项数：1\n还原失败项数：0\n"
      "还原开始时间：2026-01-02 03:04:05\n还原持续时间：1s\n");
  EXPECT_EQ(j, json::parse(R"({
    "开始还原": {"口令复杂度": "已还原"},
    "上次加固项数": "1", "还原成功项数": "1", "还原失败项数": "0",
    "还原开始时间": "2026-01-02 03:04:05", "还原持续时间": "1s"})"));
  // Without a dashes line before it, the bar row is not taken, and an empty section is left out
  // entirely.
  EXPECT_EQ(parseRestoreOutput("开始还原\na|b\n"), json::object());
}

// Two applied templates as the stand-in keeps them.
void TwoApplied(HardeningWorld& world) {
  world.EditState([](json& s) {
    s["templates"].push_back({{"index", 3},
                              {"name", "基线"},
                              {"content", "TEMPLATE_NAME=基线\nITEM=口令复杂度\n"},
                              {"builtin", false}});
    s["next"] = 4;
    s["applied"] = json::array({{{"index", 1}, {"time", "t1"}}, {{"index", 3}, {"time", "t3"}}});
  });
}

TEST(Undo, RestoresEveryAppliedTemplateInOrderAndNamesTheLast) {
  HandlerKit kit;
  HardeningWorld world;
  TwoApplied(world);
  auto handler = kit.Make<SecurityReinforceUndo>(world.Deps(kit));
  // The request's template has no part in an undo.
  auto a = RunTask(*handler, R"({"templatePath":"https://x/y;z","md5":"nope"})", "m-undo");
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  EXPECT_EQ(a.result.Content, "安全加固还原成功");
  EXPECT_EQ(a.result.Type, SECURITYREINFORCEUNDO);
  json data = Data(a);
  // The name is that of the last template restored (index 3); the report and scan_info come from
  // that restore too.
  EXPECT_EQ(data["templateName"], "基线");
  EXPECT_EQ(data["report"], "还原报告: 基线\n口令复杂度\n");
  EXPECT_EQ(data["scan_info"]["开始还原"], json::parse(R"({"口令复杂度": "已还原"})"));
  EXPECT_EQ(data["scan_info"]["上次加固项数"], "1");
  EXPECT_THAT(world.Calls(), ElementsAre("systemctl is-active --quiet security-reinforce.service",
                                         "security-reinforce -a", "security-reinforce -t 1",
                                         "security-reinforce -r", "security-reinforce -o report",
                                         "security-reinforce -t 3", "security-reinforce -r",
                                         "security-reinforce -o report"));
  // Each successful restore drops its entry, so none remain.
  EXPECT_TRUE(world.State()["applied"].empty());

  // Nothing applied any more.
  auto none = RunTask(*handler, "");
  EXPECT_EQ(none.result.Code, 20501);
  EXPECT_EQ(none.result.Content, "未发现加固项");
  EXPECT_EQ(Data(none)["templateName"], "");
  EXPECT_TRUE(Data(none)["scan_info"].is_null());
}

TEST(Undo, FailuresStopTheLoop) {
  const std::string kService = "systemctl is-active --quiet security-reinforce.service";
  {
    SCOPED_TRACE("space before the index");
    HandlerKit kit;
    kit.runner->Permissive();  // relies on commands it does not answer succeeding
    // Without a world, the kit's runner sees the full command string, 2>&1 included; a space
    // before the index makes the listing fail to parse.
    kit.runner->Answer("security-reinforce -a 2>&1", FakeRunner::Ok("已加固模板：\n 2|基线|t\n"));
    auto a = RunTask(*kit.Make<SecurityReinforceUndo>(), "{}");
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_THAT(a.result.Content, StartsWith("安全模板列表解析失败: "));
    // Nothing runs after the failed parse.
    EXPECT_THAT(kit.runner->Commands(), ElementsAre(kService, "security-reinforce -a 2>&1"));
  }
  {
    SCOPED_TRACE("service stopped");
    HandlerKit kit;
    kit.runner->Permissive();  // relies on commands it does not answer succeeding
    // Exit status 3 from the service check stops everything before the listing.
    kit.runner->Answer(kService, FakeRunner::Exit(3));
    auto a = RunTask(*kit.Make<SecurityReinforceUndo>(), "{}");
    EXPECT_EQ(a.result.Content, "安全加固服务状态异常: 安全加固服务未启动, 请检查服务状态\n");
    EXPECT_THAT(kit.runner->Commands(), ElementsAre(kService));
  }
  {
    SCOPED_TRACE("lines without a bar are no templates");
    HandlerKit kit;
    kit.runner->Permissive();  // relies on commands it does not answer succeeding
    // A line without a bar is not a template, so the list is empty.
    kit.runner->Answer("security-reinforce -a 2>&1", FakeRunner::Ok("已加固模板：\n无\n"));
    auto a = RunTask(*kit.Make<SecurityReinforceUndo>(), "{}");
    EXPECT_EQ(a.result.Content, "未发现加固项");
  }
  {
    SCOPED_TRACE("second restore fails: the first stays restored");
    HandlerKit kit;
    kit.runner->Permissive();  // relies on commands it does not answer succeeding
    HardeningWorld world;
    TwoApplied(world);
    auto handler = kit.Make<SecurityReinforceUndo>(world.Deps(kit));
    // The second applied entry names a template the command no longer has: its selection fails.
    world.EditState([](json& s) { s["applied"][1]["index"] = 9; });
    auto a = RunTask(*handler, "{}");
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_THAT(a.result.Content, StartsWith("选择模板异常: "));
    auto applied = world.State()["applied"];
    // Only the failed entry is still marked applied.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["index"], 9);
  }
}

}  // namespace
}  // namespace oska::event::securityreinforce::undo
