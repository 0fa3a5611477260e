#include "msg/event/securityreinforce/undo/undo.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/report.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/tools/answer.h"

namespace oska::event::securityreinforce::undo {
namespace {

UndoOutcome Fail(const log::Logger& logger, std::string content) {
  logger.Error(content);
  UndoOutcome o;
  o.code = common::kCodeToolFailure;
  o.content = std::move(content);
  return o;
}

}  // namespace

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

SecurityReinforceUndo::SecurityReinforceUndo(const HandlerDeps& deps)
    : EventHandler(kHandlerRow, deps) {}

UndoOutcome SecurityReinforceUndo::SrInstall(const base::ContextPtr& ctx, const log::Logger& logger,
                                             const std::string& /*server*/) {
  common::ReinforceTool tool(Deps.runner, ctx, logger);
  if (auto st = tool.CheckReinforceServer(); !st.ok()) {
    return Fail(logger, fmt::format("安全加固服务状态异常: {}", st.error().text()));
  }
  auto applied = tool.ReinfocedList();
  if (!applied.ok()) {
    return Fail(logger, fmt::format("获取已加固安全模板列表异常: {}", applied.error().text()));
  }
  if (applied->empty()) return Fail(logger, "未发现加固项");

  UndoResult last;
  for (const common::reinfocedInfoList& entry : *applied) {
    auto id = common::ParseIndex(entry.Mid);
    if (!id.ok()) return Fail(logger, fmt::format("安全模板列表解析失败: {}", id.error().text()));
    if (auto st = tool.SelectTemplate(*id); !st.ok()) {
      return Fail(logger, fmt::format("选择模板异常: {}", st.error().text()));
    }
    auto out = tool.ExecUndo();
    if (!out.ok()) return Fail(logger, fmt::format("加固还原异常: {}", out.error().text()));
    logger.Info(*out);
    types::Json summary = parseRestoreOutput(*out);
    auto report = tool.ReportExport();
    if (!report.ok()) return Fail(logger, fmt::format("导出报告异常: {}", report.error().text()));
    last = UndoResult{std::move(summary), std::move(*report)};
  }

  UndoOutcome o;
  o.content = "安全加固还原成功";
  o.scan_info = std::move(last.UndoInfo);
  o.report = std::move(last.Report);
  o.template_name = applied->back().Mname;
  return o;
}

base::Result<std::string> SecurityReinforceUndo::handlerEvent(const base::ContextPtr& ctx,
                                                              const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    // The body is read as the other hardening tasks' is, but an undo needs none of it.
    (void)common::DecodeTemplateRequest(record.Body);
    std::string server;
    if (Pool != nullptr) {
      const auto& cfg = Pool->GetAgentOptions().AgentConfig;
      if (cfg && cfg->Base) server = cfg->Base->ServerIP;
    }
    UndoOutcome o = SrInstall(ctx, logger, server);
    types::Json data = types::Json::object();
    data["scan_info"] = o.scan_info;
    data["report"] = o.report;
    data["templateName"] = o.template_name;
    return tools::EncodeResult(Pool, record, SECURITYREINFORCEUNDO, o.code, std::move(o.content),
                               std::move(data));
  } catch (const std::exception& e) {
    logger.Errorf("security reinforce undo: {}", e.what());
    return base::Error(fmt::format("security reinforce undo: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceUndo>(deps);
}

}  // namespace oska::event::securityreinforce::undo
