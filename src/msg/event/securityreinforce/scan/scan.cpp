/*
 * Checks the host against the prepared template without changing it, and turns the scan report
 * into a summary. Run calls PrepareTemplate, which leaves the template selected, then runs the
 * scan, parses its output, and finally exports and removes the full report. A preparation failure
 * keeps its own code; a failure of the scan or the export uses code 20501 and empty data.
 * parseScanOutput reads the lines in a single pass, first the item table after its dashed
 * separator and then the labelled counts.
 */
#include "msg/event/securityreinforce/scan/scan.h"

#include <map>

#include <fmt/format.h>

#include "msg/event/securityreinforce/common/report.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"

namespace oska::event::securityreinforce::scan {
namespace {

// The data of a scan answer: the parsed summary (null on failure) and the report.
types::Json ScanData(types::Json scan_info = nullptr, std::string report = "") {
  types::Json data = types::Json::object();
  data["scan_info"] = std::move(scan_info);
  data["report"] = std::move(report);
  return data;
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

types::Json parseScanOutput(std::string_view output) {
  const std::vector<std::string> lines = common::Lines(common::StripControl(output, false));
  std::map<std::string, types::Json> summary;
  // Output that reduces to one empty line gives an empty object, which lacks the "安全加固项" key that
  // every other input gets.
  if (lines.size() == 1 && lines[0].empty()) return types::Json::object();
  static constexpr std::string_view kKeys[] = {"扫描开始时间", "扫描持续时间", "发现问题项数",
                                               "完成扫描项数"};
  const std::string dashes(71, '-');
  std::map<std::string, std::string> items;
  bool in_table = false;
  for (const std::string& raw : lines) {
    std::string_view line = common::Trim(raw);
    if (StartsWith(line, "开始按照") && line.find("扫描") != std::string_view::npos) continue;
    // The first line that contains this run of dashes opens the table. in_table never resets, so
    // any later line with a '|' is read as a row and never as a count.
    if (line.find(dashes) != std::string_view::npos) {
      in_table = true;
      continue;
    }
    if (in_table && line.find('|') != std::string_view::npos) {
      // This skips the header row. A data row that contains either word is skipped as well.
      if (line.find("安全加固项") == std::string_view::npos &&
          line.find("状态") == std::string_view::npos) {
        std::size_t bar = line.find('|');
        // Only rows with exactly one '|' are kept. For example, "项A | 通过" gives items["项A"] =
        // "通过", while "a|b|c" is dropped, and a repeated item keeps its last status.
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
      // The prefix uses the full-width colon, so a line with an ASCII colon is not matched.
      const std::string prefix = std::string(key) + "：";
      if (StartsWith(line, prefix)) {
        summary[std::string(key)] = std::string(common::Trim(line.substr(prefix.size())));
        stored = true;
        break;
      }
    }
    if (stored) continue;
    constexpr std::string_view kLast = "等待扫描项数：";
    // The waiting count is taken as the last field and ends the parse; any lines after it are
    // ignored.
    if (StartsWith(line, kLast)) {
      summary["等待扫描项数"] = std::string(common::Trim(line.substr(kLast.size())));
      break;
    }
  }
  // This key is always present, even when the table was missing or empty.
  summary["安全加固项"] = common::ToObject(items);
  return common::ToObject(summary);
}

Answer SecurityReinforceScan::Run(const Task& task, common::TemplateRequest& request) {
  task.log.Info("开始执行安全加固扫描");
  common::ReinforceTool tool(Deps.runner, task.ctx, task.log);
  auto prepared = common::PrepareTemplate(tool, Deps, request);
  // The preparation's error is passed on with its own code.
  if (!prepared.ok()) return Failure(task.log, prepared.error(), ScanData());
  auto output = tool.Scan();
  if (!output.ok()) {
    return Failure(task.log, common::kCodeToolFailure,
                   fmt::format("安全加固扫描异常: {}", output.error().text()), ScanData());
  }
  types::Json summary = parseScanOutput(*output);
  auto report = tool.ReportExport(*Deps.files);
  if (!report.ok()) {
    return Failure(task.log, common::kCodeToolFailure,
                   fmt::format("导出报告异常: {}", report.error().text()), ScanData());
  }
  return Answer{kCodeOK, "安全加固扫描成功", ScanData(std::move(summary), std::move(*report))};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<SecurityReinforceScan>(deps);
}

}  // namespace oska::event::securityreinforce::scan
