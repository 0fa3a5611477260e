/*
 * Checks the hardening command's helpers. These cover parsing the tool's template list, applied
 * list and report path, the numeric index check, reading TEMPLATE_NAME and an MD5 from template
 * files, clearing a work directory, and ReinforceTool's command lines and failure texts. The
 * ReinforceTool tests give the tool a FakeRunner that answers exact command strings, and a
 * LogCapture whose logger receives what the tool logs. A later Answer for the same command
 * replaces the earlier one, so each answer is set just before the call it serves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/tools/download/fetch.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/recording_files.h"
#include "support/scoped.h"
#include "utils/cmd.h"

namespace oska::event::securityreinforce::common {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Only the name below the dashed rule is taken, trimmed. A list row must start with a number and a
// bar: ' 1|…|内置 ' is kept trimmed and the two-digit '12|…' is kept, while the header row, '|2|…'
// and 'x3|…' are dropped.
TEST(ParseLog, SelectedNameAndNumberedLinesOnly) {
  CurrentTemplate t = ParseLog(
      "当前选择的模板：\n  ------------------\n  基线 \n\n模板列表：\n-----\n"
      "序号|模板名称|类型\n 1|澄岳安全|内置 \n|2|缺序号\n3|基线|导入\nx3|不是\n12|安全三级\n");
  EXPECT_EQ(t.currentTemplate, "基线");
  EXPECT_THAT(t.TemplateList, ElementsAre("1|澄岳安全|内置", "3|基线|导入", "12|安全三级"));
  // Without the selection header the selected name stays empty.
  EXPECT_EQ(ParseLog("模板列表：\n").currentTemplate, "");
}

TEST(Contains, ExactSecondFieldWithANumericIndex) {
  // Only the second field is compared, exactly, and only on rows whose first field is a number.
  // 'x|基线' fails the number and '3| 基线' fails the match, so 基线 is found at 4.
  const std::vector<std::string> list = {"1|澄岳安全|内置", "x|基线", "3| 基线", "4|基线|导入"};
  EXPECT_EQ(Contains(list, "基线"), std::make_pair(std::int64_t{4}, true));
  EXPECT_EQ(Contains(list, "澄岳安全"), std::make_pair(std::int64_t{1}, true));
  EXPECT_EQ(Contains(list, "安全三级"), std::make_pair(std::int64_t{0}, false));
  // A negative index is refused, giving the same (0, false) as an absent name.
  EXPECT_EQ(Contains({"-1|neg"}, "neg"), std::make_pair(std::int64_t{0}, false));
}

TEST(Outputs, ReportPathAndAppliedList) {
  // The path is the rest of the line after the marker text; without the marker the result is
  // empty.
  EXPECT_EQ(ParseSecurityReportPathSimple("生成中\n安全报告已经保存到文件 /var/r/report.html\n"),
            "/var/r/report.html");
  EXPECT_EQ(ParseSecurityReportPathSimple("no marker"), "");
  // Blank lines, the header and a line without a bar are skipped, and a third field after the name
  // is ignored.
  auto list = ParseReinfocedList("\n已加固模板：\n1|澄岳安全|t\n 3|基线\n无竖线\n\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Mid, "1");
  EXPECT_EQ(list[0].Mname, "澄岳安全");
  EXPECT_EQ(list[1].Mid, " 3");  // untrimmed; the index check refuses it
  EXPECT_FALSE(ParseIndex(list[1].Mid).ok());
  // A leading sign is refused like a leading space; only bare digits parse.
  EXPECT_FALSE(ParseIndex("+3").ok());
  EXPECT_EQ(*ParseIndex("3"), 3);
}

TEST(TemplateFiles, NameChecksumAndCleaning) {
  testing::TempDir dir;
  const fs::path t = dir.path() / "t.conf";
  // The comment line is skipped and the first TEMPLATE_NAME wins, with its surrounding spaces
  // kept.
  std::ofstream(t) << "# c\nTEMPLATE_NAME= 基线 \nTEMPLATE_NAME=second\n";
  EXPECT_EQ(*ExtractTemplateName(t), " 基线 ");
  std::ofstream(t, std::ios::trunc) << "ITEM=a\n";
  EXPECT_EQ(ExtractTemplateName(t).error().text(), "TEMPLATE_NAME not found in file");
  // An over-long line before the key fails the whole read instead of being skipped.
  std::ofstream(t, std::ios::trunc) << std::string(70000, 'a') << "\nTEMPLATE_NAME=x\n";
  EXPECT_THAT(ExtractTemplateName(t).error().text(), HasSubstr("line longer than"));
  EXPECT_FALSE(ExtractTemplateName(dir.path() / "none").ok());

  testing::LogCapture logs;
  std::ofstream(t, std::ios::trunc) << "abc";
  EXPECT_TRUE(*CheckFileMD5(t, "900150983cd24fb0d6963f7d28e17f72", logs.logger()));
  // The comparison is case-sensitive: the uppercase spelling of the same digest gives false, not
  // an error.
  EXPECT_FALSE(*CheckFileMD5(t, "900150983CD24FB0D6963F7D28E17F72", logs.logger()));
  // An unopenable file is an error rather than a false result.
  EXPECT_THAT(CheckFileMD5(dir.path() / "none", "", logs.logger()).error().text(),
              HasSubstr("无法打开文件: "));

  // Cleaning removes files, folders and links, never what a link points to.
  testing::TempDir outside;
  std::ofstream(outside.path() / "keep") << "k";
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "sub/deeper");
  std::ofstream(work / "sub/deeper/f") << "f";
  fs::create_directory_symlink(outside.path(), work / "link");
  testing::RecordingFiles files;
  // Only the two top-level entries go through RemoveAll. The nested file goes with its folder, and
  // the link is removed without being followed, so the target's file survives.
  ASSERT_TRUE(ClearDirectory(files, work).ok());
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));
  EXPECT_THAT(files.Paths("RemoveAll"),
              UnorderedElementsAre((work / "sub").string(), (work / "link").string()));
  EXPECT_FALSE(ClearDirectory(files, dir.path() / "none").ok());
}

TEST(FileNames, OnlyPlainNames) {
  // The name is the last URL segment; a trailing slash leaves it empty.
  EXPECT_EQ(tools::FileNameOf("https://h/a/b.conf"), "b.conf");
  EXPECT_EQ(tools::FileNameOf("https://h/a/"), "");
  for (const char* ok : {"b.conf", "A-1_2.conf"}) EXPECT_TRUE(tools::IsPlainFileName(ok)) << ok;
  // Empty and dot names, shell metacharacters, spaces, quotes, a query string and a newline are
  // all refused.
  for (const char* bad : {"", ".", "..", "a;b", "$(x)", "`x`", "a b", "a'b", "x?y=1", "a\nb"}) {
    EXPECT_FALSE(tools::IsPlainFileName(bad)) << bad;
  }
}

// The failure text of each command, as the handlers put it into their answers.
TEST(ReinforceTool, FailureTexts) {
  // The list command is expected without the ' 2>&1' that the other commands carry.
  const std::string kList = "security-reinforce -l";
  // Relies on commands it does not answer succeeding.
  auto runner = std::make_shared<FakeRunner>(FakeRunner::kPermissive);
  testing::LogCapture logs;
  ReinforceTool tool(runner, base::Context::Background(), logs.logger());

  runner->Answer("security-reinforce -d 3 2>&1", FakeRunner::Ok("模板 a 已加固，不可被删除\n"));
  // An exit status of 0 with the refusal text still fails, giving 'code 0' and the output. A
  // nonzero exit puts 'exit status N,' in front.
  EXPECT_EQ(tool.DelTemplate(3).error().text(), "code 0 模板 a 已加固，不可被删除\n");
  runner->Answer("security-reinforce -d 4 2>&1", FakeRunner::Exit(1, "no such\n"));
  EXPECT_EQ(tool.DelTemplate(4).error().text(), "exit status 1, code 1 no such\n");
  runner->Answer("security-reinforce -d 5 2>&1", FakeRunner::Ok("模板 b 已删除\n"));
  EXPECT_TRUE(tool.DelTemplate(5).ok());
  // What the tool printed for a delete is kept at info level, refused or not.
  for (const char* out : {"模板 a 已加固，不可被删除\n", "no such\n", "模板 b 已删除\n"}) {
    auto lines = logs.WithPrefix(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines[0].level, log::Level::kInfo) << out;
  }

  runner->Answer(kList, FakeRunner::Exit(2, "bad\n"));
  // The returned error holds only the exit status, while the logged line also carries the code.
  EXPECT_EQ(tool.TemplateStatus().error().text(), "exit status 2");
  EXPECT_EQ(logs.WithPrefix("exit status 2, code 2").size(), 1u);

  runner->Answer("security-reinforce -s 2>&1", FakeRunner::Ok("半截输出\n"));
  // A scan that exits 0 but prints only this line fails, and the error is the raw output.
  EXPECT_EQ(tool.Scan().error().text(), "半截输出\n");
  runner->Answer("security-reinforce -r 2>&1", FakeRunner::Exit(1, "未加固\n"));
  // The undo error puts the output first and the exit status after it.
  EXPECT_EQ(tool.ExecUndo().error().text(), "未加固\n exit status 1");
  runner->Answer("security-reinforce -f 2>&1", FakeRunner::Ok("x 加固结果：\n"));
  // Output holding the summary header '加固结果：' counts as a completed apply.
  EXPECT_TRUE(tool.execReinforce().ok());

  runner->Answer("security-reinforce -o report 2>&1", FakeRunner::Ok("nothing\n"));
  // Without a saved-report line, the error is the output plus ' code 0'; a nonzero exit inserts
  // the exit status before the code.
  EXPECT_EQ(tool.ReportExport(SystemFiles()).error().text(), "nothing\n code 0");
  runner->Answer("security-reinforce -o report 2>&1", FakeRunner::Exit(5, "boom\n"));
  EXPECT_EQ(tool.ReportExport(SystemFiles()).error().text(), "boom\n exit status 5 code 5");

  // The service check: a stopped service fails, a check that timed out does not.
  const std::string kCheck = "systemctl is-active --quiet security-reinforce.service";
  runner->Answer(kCheck, FakeRunner::Exit(3));
  // Exit 3 from systemctl is-active means the unit is not active, and it is answered with this
  // fixed message.
  EXPECT_EQ(tool.CheckReinforceServer().error().text(), "安全加固服务未启动, 请检查服务状态\n");
  utils::CmdResult timeout;
  timeout.error = utils::CmdTimeoutError();
  runner->Answer(kCheck, timeout);
  EXPECT_TRUE(tool.CheckReinforceServer().ok());

  // Paths reach the command line as one quoted word each.
  runner->Clear();
  (void)tool.TemplateImport("/opt/a b/it's.conf");
  (void)tool.TemplateExport("/opt/x y");
  // Each path becomes one single-quoted word; an embedded quote is closed, escaped and reopened as
  // '\''.
  EXPECT_THAT(runner->Commands(), ElementsAre("security-reinforce -i '/opt/a b/it'\\''s.conf' 2>&1",
                                              "security-reinforce -e '/opt/x y' 2>&1"));
  // Every recorded call carries a time-out of 600.
  for (const auto& call : runner->Calls()) EXPECT_EQ(call.timeout, 600);
}

// With a default FakeRunner the report command must match exactly. ReportExport reads the file
// named in the output and then removes it through the given files object.
TEST(ReinforceTool, ReportIsReadAndRemoved) {
  testing::TempDir dir;
  const fs::path report = dir.path() / "r.html";
  std::ofstream(report) << "<p>报告</p>";
  auto runner = std::make_shared<FakeRunner>();
  runner->Answer("security-reinforce -o report 2>&1",
                 FakeRunner::Ok("安全报告已经保存到文件 " + report.string() + "\n"));
  testing::LogCapture logs;
  ReinforceTool tool(runner, base::Context::Background(), logs.logger());
  testing::RecordingFiles files;
  EXPECT_EQ(*tool.ReportExport(files), "<p>报告</p>");
  EXPECT_FALSE(fs::exists(report));
  EXPECT_THAT(files.Paths("Remove"), ElementsAre(report.string()));
  // The second export finds the file gone, so it fails and logs one read error.
  auto again = tool.ReportExport(files);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(logs.WithPrefix("读取文件错误:").size(), 1u);
}

}  // namespace
}  // namespace oska::event::securityreinforce::common
