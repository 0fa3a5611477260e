/*
 * Takes back every template the hardening command lists as applied, one at a time and in listed
 * order. The service is checked first, and an empty applied list counts as a failure. For each
 * entry the template is selected, restored, and its report exported; the summary and report are
 * overwritten on each pass. So the answer carries only the last restore's summary and report,
 * together with the name of the last listed entry.
 */
#include "msg/event/securityreinforce/undo/undo.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/report.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"

namespace oska::event::securityreinforce::undo {
namespace {

// The data of an undo answer: the last restore's summary (null on failure) and report, and the
// name of the last applied template.
types::Json UndoData(types::Json scan_info = nullptr, std::string report = "",
                     std::string template_name = "") {
  types::Json data = types::Json::object();
  data["scan_info"] = std::move(scan_info);
  data["report"] = std::move(report);
  data["templateName"] = std::move(template_name);
  return data;
}

Answer Fail(const log::Logger& log, std::string content) {
  return Failure(log, common::kCodeToolFailure, std::move(content), UndoData());
}

}  // namespace

// The restore table is read between the two headings; when a heading repeats, its last line wins.
types::Json parseRestoreOutput(std::string_view output) {
  const std::vector<std::string> lines = common::Lines(common::StripControl(output, true));
  std::optional<std::size_t> restore_start, summary_start;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("开始还原") != std::string::npos) {
      restore_start = i;
    } else if (lines[i].find("还原结果：") != std::string::npos) {
      summary_start = i;
    }
  }
  std::map<std::string, types::Json> summary;
  if (restore_start && summary_start) {
    summary["开始还原"] =
        common::ToObject(common::ItemTable(lines, *restore_start, *summary_start));
  }
  if (summary_start) {
    common::SummaryFields(
        lines, *summary_start,
        {"上次加固项数", "还原失败项数", "还原开始时间", "还原成功项数", "还原持续时间"}, summary);
  }
  return common::ToObject(summary);
}

Answer SecurityReinforceUndo::Run(const Task& task, NoRequest&) {
  const log::Logger& logger = task.log;
  common::ReinforceTool tool(Deps.runner, task.ctx, logger);
  if (auto st = tool.CheckReinforceServer(); !st.ok()) {
    return Fail(logger, fmt::format("安全加固服务状态异常: {}", st.error().text()));
  }
  auto applied = tool.ReinfocedList();
  if (!applied.ok()) {
    return Fail(logger, fmt::format("获取已加固安全模板列表异常: {}", applied.error().text()));
  }
  // Nothing applied means there is nothing to restore, and this is answered as a failure.
  if (applied->empty()) return Fail(logger, "未发现加固项");

  types::Json summary;
  std::string report;
  // The first failure stops the loop, and any templates restored before it stay restored.
  for (const common::reinfocedInfoList& entry : *applied) {
    auto id = common::ParseIndex(entry.Mid);
    if (!id.ok()) return Fail(logger, fmt::format("安全模板列表解析失败: {}", id.error().text()));
    if (auto st = tool.SelectTemplate(*id); !st.ok()) {
      return Fail(logger, fmt::format("选择模板异常: {}", st.error().text()));
    }
    auto out = tool.ExecUndo();
    if (!out.ok()) return Fail(logger, fmt::format("加固还原异常: {}", out.error().text()));
    logger.Info(*out);
    // The output is parsed before the export, which reruns the command and deletes the report
    // file.
    types::Json restored = parseRestoreOutput(*out);
    auto exported = tool.ReportExport(*Deps.files);
    if (!exported.ok()) {
      return Fail(logger, fmt::format("导出报告异常: {}", exported.error().text()));
    }
    summary = std::move(restored);
    report = std::move(*exported);
  }
  // back() is well-defined here because the empty list was refused above.
  return Answer{kCodeOK, "安全加固还原成功",
                UndoData(std::move(summary), std::move(report), applied->back().Mname)};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceUndo>(deps);
}

}  // namespace oska::event::securityreinforce::undo
