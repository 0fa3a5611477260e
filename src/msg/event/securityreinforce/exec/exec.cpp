/*
 * Hardens the host with the requested template and parses the apply report into a summary. Run
 * first gets the template's index from PrepareTemplate, then restores each applied template in the
 * order the command lists them, and only then selects and applies the requested one. The command
 * keeps a single selection, so a SelectTemplate must come before each ExecUndo and before
 * execReinforce. Each step that fails ends the task with code 20501 and empty data, except a
 * preparation failure, which keeps its own code.
 */
#include "msg/event/securityreinforce/exec/exec.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/report.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"

namespace oska::event::securityreinforce::exec {
namespace {

// The data of an apply answer: the parsed summary (null on failure) and the report.
types::Json ExecData(types::Json scan_info = nullptr, std::string report = "") {
  types::Json data = types::Json::object();
  data["scan_info"] = std::move(scan_info);
  data["report"] = std::move(report);
  return data;
}

// Every failure of a tool step shares code 20501 and data with a null scan_info and an empty
// report.
Answer Fail(const log::Logger& log, std::string content) {
  return Failure(log, common::kCodeToolFailure, std::move(content), ExecData());
}

}  // namespace

types::Json parseSecurityOutput(std::string_view output) {
  const std::vector<std::string> lines = common::Lines(common::StripControl(output, true));
  std::optional<std::size_t> test_start, apply_start, summary_start;
  // When a heading occurs more than once, its last line wins. Because of the else-if chain, each
  // line counts for at most one heading, and the test-scan heading is checked first.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("开始按照测试扫描") != std::string::npos) {
      test_start = i;
    } else if (line.find("开始加固") != std::string::npos) {
      apply_start = i;
    } else if (line.find("加固结果：") != std::string::npos) {
      summary_start = i;
    }
  }
  std::map<std::string, types::Json> summary;
  if (test_start && apply_start) {
    summary["测试扫描"] = common::ToObject(common::ItemTable(lines, *test_start, *apply_start));
  }
  if (apply_start && summary_start) {
    summary["开始加固"] = common::ToObject(common::ItemTable(lines, *apply_start, *summary_start));
  }
  // The five closing fields are looked up from the summary heading onward; a heading that is
  // missing simply leaves its keys out of the result.
  if (summary_start) {
    common::SummaryFields(
        lines, *summary_start,
        {"发现问题项数", "完成加固项数", "等待加固项数", "加固开始时间", "加固持续时间"}, summary);
  }
  return common::ToObject(summary);
}

Answer SecurityReinforceExec::Run(const Task& task, common::TemplateRequest& request) {
  const log::Logger& logger = task.log;
  logger.Info("开始执行安全加固");
  common::ReinforceTool tool(Deps.runner, task.ctx, logger);
  auto index = common::PrepareTemplate(tool, Deps, request);
  // The preparation's own error, including its code, is passed through unchanged.
  if (!index.ok()) return Failure(logger, index.error(), ExecData());

  // Templates apply on top of each other; whatever is applied is taken back first so that the
  // host ends up hardened by the requested template alone.
  auto applied = tool.ReinfocedList();
  if (!applied.ok()) {
    return Fail(logger, fmt::format("获取已加固安全模板列表异常: {}", applied.error().text()));
  }
  // Each Mid must parse as plain digits before it is selected, and the first entry that does not
  // parse stops the task. Each restore's report is logged but not returned.
  for (const common::reinfocedInfoList& entry : *applied) {
    auto id = common::ParseIndex(entry.Mid);
    if (!id.ok()) return Fail(logger, fmt::format("安全模板列表解析失败: {}", id.error().text()));
    if (auto st = tool.SelectTemplate(*id); !st.ok()) {
      return Fail(logger, fmt::format("选择模板异常: {}", st.error().text()));
    }
    auto out = tool.ExecUndo();
    if (!out.ok()) return Fail(logger, fmt::format("加固还原异常: {}", out.error().text()));
    logger.Info(*out);
  }

  // The requested template must be selected again here because the restore loop changed the
  // command's selection.
  if (auto st = tool.SelectTemplate(*index); !st.ok()) {
    return Fail(logger, fmt::format("选择模板异常: {}", st.error().text()));
  }
  auto output = tool.execReinforce();
  if (!output.ok()) return Fail(logger, fmt::format("安全加固异常: {}", output.error().text()));
  // The summary is parsed before the report export and cannot fail; an output without the headings
  // gives an empty object.
  types::Json summary = parseSecurityOutput(*output);
  auto report = tool.ReportExport(*Deps.files);
  if (!report.ok()) return Fail(logger, fmt::format("导出报告异常: {}", report.error().text()));
  return Answer{kCodeOK, "安全加固成功", ExecData(std::move(summary), std::move(*report))};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceExec>(deps);
}

}  // namespace oska::event::securityreinforce::exec
