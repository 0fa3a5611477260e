// The hardening command as the agent drives it: one method per command line it runs, with the
// failure each one reports, and the readers of the outputs that every hardening handler shares
// (the template list, the applied list, the report's path).
//
// The command keeps a single selected template, so a selection and the scan, apply or restore
// that follows it must not interleave with another such sequence; the handlers' conflict rule
// keeps them apart. Every command runs through the handler's runner under the task's context,
// with a 600-second time-out.
//
// A ReinforceTool belongs to one task on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/host_files.h"
#include "utils/command_runner.h"

namespace oska::event::securityreinforce::common {

inline constexpr std::int64_t kToolTimeoutSeconds = 600;
inline constexpr std::string_view kServiceDown = "安全加固服务未启动, 请检查服务状态\n";
inline constexpr std::string_view kReportMarker = "安全报告已经保存到文件";

// The parsed template list.
struct CurrentTemplate {
  std::string currentTemplate;            // name of the selected template
  std::vector<std::string> TemplateList;  // "index|name[|...]" lines, trimmed
};

// One applied template as the command lists it, both fields as printed.
struct reinfocedInfoList {
  std::string Mid;
  std::string Mname;
};

class ReinforceTool {
 public:
  ReinforceTool(std::shared_ptr<utils::CommandRunner> runner, base::ContextPtr ctx,
                log::Logger logger);

  // The service check; its time-out counts as success.
  base::Status CheckReinforceServer();
  base::Result<CurrentTemplate> TemplateStatus();
  base::Status SelectTemplate(std::int64_t index);
  base::Status DelTemplate(std::int64_t index);
  // Output of the import of `path` / of the export of every template into `directory`.
  base::Result<std::string> TemplateImport(const std::filesystem::path& path);
  base::Result<std::string> TemplateExport(const std::filesystem::path& directory);
  // The scan, apply and restore of the selected template: their reports.
  base::Result<std::string> Scan();
  base::Result<std::string> execReinforce();
  base::Result<std::string> ExecUndo();
  base::Result<std::vector<reinfocedInfoList>> ReinfocedList();
  // Writes the report, reads it from the path the command names and removes the file through
  // `files`.
  base::Result<std::string> ReportExport(HostFiles& files);

  const log::Logger& logger() const { return logger_; }
  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  utils::CmdResult Run(const std::string& command, bool log_command = true);
  // The list, select, export and import form of a failure.
  std::optional<base::Error> PlainFailure(const utils::CmdResult& r);
  // The scan, apply, restore and applied-list form: the command must print `marker`.
  base::Result<std::string> Report(const std::string& command, std::string_view marker,
                                   bool log_output = false);

  std::shared_ptr<utils::CommandRunner> runner_;
  base::ContextPtr ctx_;
  log::Logger logger_;
};

// The selected template's name (after the heading "当前选择的模板：" and a line of dashes) and
// every line that begins with an index and "|".
CurrentTemplate ParseLog(std::string_view output);
// The index of the line whose second "|"-field is exactly `name`.
std::pair<std::int64_t, bool> Contains(const std::vector<std::string>& list, std::string_view name);
// What follows the report marker, trimmed; empty without the marker.
std::string ParseSecurityReportPathSimple(std::string_view output);
// The lines of the applied list that hold at least two "|"-fields.
std::vector<reinfocedInfoList> ParseReinfocedList(std::string_view output);
// A template index as the command prints it: decimal digits only, within range.
base::Result<std::int64_t> ParseIndex(const std::string& text);

// `text` without white space at either end.
std::string_view Trim(std::string_view text);

}  // namespace oska::event::securityreinforce::common
