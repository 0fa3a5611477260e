#include "msg/event/securityreinforce/scan/scan.h"

#include <map>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/report.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/tools/answer.h"

namespace oska::event::securityreinforce::scan {
namespace {

ScanOutcome Fail(const log::Logger& logger, std::int64_t code, std::string content) {
  logger.Error(content);
  ScanOutcome o;
  o.code = code;
  o.content = std::move(content);
  return o;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

types::Json parseScanOutput(std::string_view output) {
  const std::vector<std::string> lines = common::Lines(common::StripControl(output, false));
  std::map<std::string, types::Json> summary;
  if (lines.size() == 1 && lines[0].empty()) return types::Json::object();
  static constexpr std::string_view kKeys[] = {"扫描开始时间", "扫描持续时间", "发现问题项数",
                                               "完成扫描项数"};
  const std::string dashes(71, '-');
  std::map<std::string, std::string> items;
  bool in_table = false;
  for (const std::string& raw : lines) {
    std::string_view line = common::Trim(raw);
    if (StartsWith(line, "开始按照") && line.find("扫描") != std::string_view::npos) continue;
    if (line.find(dashes) != std::string_view::npos) {
      in_table = true;
      continue;
    }
    if (in_table && line.find('|') != std::string_view::npos) {
      if (line.find("安全加固项") == std::string_view::npos &&
          line.find("状态") == std::string_view::npos) {
        std::size_t bar = line.find('|');
        if (line.find('|', bar + 1) == std::string_view::npos) {
          std::string_view item = common::Trim(line.substr(0, bar));
          std::string_view status = common::Trim(line.substr(bar + 1));
          if (!item.empty() && !status.empty()) items[std::string(item)] = std::string(status);
        }
      }
      continue;
    }
    bool stored = false;
    for (std::string_view key : kKeys) {
      const std::string prefix = std::string(key) + "：";
      if (StartsWith(line, prefix)) {
        summary[std::string(key)] = std::string(common::Trim(line.substr(prefix.size())));
        stored = true;
        break;
      }
    }
    if (stored) continue;
    constexpr std::string_view kLast = "等待扫描项数：";
    if (StartsWith(line, kLast)) {
      summary["等待扫描项数"] = std::string(common::Trim(line.substr(kLast.size())));
      break;
    }
  }
  summary["安全加固项"] = common::ToObject(items);
  return common::ToObject(summary);
}

SecurityReinforceScan::SecurityReinforceScan(const HandlerDeps& deps)
    : EventHandler(kHandlerRow, deps) {}

ScanOutcome SecurityReinforceScan::SrScan(const base::ContextPtr& ctx, const log::Logger& logger,
                                          const std::string& /*server*/, const std::string& url,
                                          const std::string& md5) {
  logger.Info("开始执行安全加固扫描");
  common::ReinforceTool tool(Deps.runner, ctx, logger);
  auto prepared =
      common::PrepareTemplate(tool, common::FetchFor(Deps, logger),
                              common::WorkDirs::Under(Deps.agent_root), {url, md5, std::nullopt});
  if (!prepared.ok()) {
    ScanOutcome o;
    o.code = prepared.error().code();
    o.content = prepared.error().text();
    return o;
  }
  auto output = tool.Scan();
  if (!output.ok()) {
    return Fail(logger, common::kCodeToolFailure,
                fmt::format("安全加固扫描异常: {}", output.error().text()));
  }
  types::Json summary = parseScanOutput(*output);
  auto report = tool.ReportExport();
  if (!report.ok()) {
    return Fail(logger, common::kCodeToolFailure,
                fmt::format("导出报告异常: {}", report.error().text()));
  }
  ScanOutcome o;
  o.content = "安全加固扫描成功";
  o.scan_info = std::move(summary);
  o.report = std::move(*report);
  return o;
}

base::Result<std::string> SecurityReinforceScan::handlerEvent(const base::ContextPtr& ctx,
                                                              const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    common::TemplateRequest request = common::DecodeTemplateRequest(record.Body);
    std::string server;
    if (Pool != nullptr) {
      const auto& cfg = Pool->GetAgentOptions().AgentConfig;
      if (cfg && cfg->Base) server = cfg->Base->ServerIP;
    }
    ScanOutcome o = SrScan(ctx, logger, server, request.url, request.md5);
    types::Json data = types::Json::object();
    data["scan_info"] = o.scan_info;
    data["report"] = o.report;
    return tools::EncodeResult(Pool, record, SECURITYREINFORCESCAN, o.code, std::move(o.content),
                               std::move(data));
  } catch (const std::exception& e) {
    logger.Errorf("security reinforce scan: {}", e.what());
    return base::Error(fmt::format("security reinforce scan: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceScan>(deps);
}

}  // namespace oska::event::securityreinforce::scan
