// The handler of SCANISSUE tasks: repairs a list of CVEs by letting the package manager apply
// the security updates that fix them from the repositories the task names, finds out which
// CVEs the run closed (the advisories still open before, less those open after), and answers
// them with the transaction and the packages it altered.
//
// When a closed CVE is one the task marks as needing a restart, the local time of the repair
// goes into the package reminder file (var/pkg_task.tm below the install root: 14 digits and a
// line break), which the reboot reminders read until the host restarts.
//
// The steps are free functions over the package driver's host view. A ScanIssue keeps no
// per-task state; safe from any thread. It does not own its Pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/host_files.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/package/package_task.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_records.h"
#include "types/message.h"

namespace oska::event::scanissue {

inline constexpr std::int64_t kCodeSomeClosed = 1;
inline constexpr std::int64_t kCodeFailed = tools::kPkgTaskCodeBase;
inline constexpr std::int64_t kCodeMissing = 20505;
inline constexpr std::int64_t kCodeRepairBase = 20521;
inline constexpr std::int64_t kListSeconds = 60;
inline constexpr std::string_view kRepairedText = "CVE修复成功";
inline constexpr std::string_view kNoCveText = "CVE名称参数缺失";
inline constexpr std::string_view kNoReposText = "下发任务的软件包组为空";
inline constexpr std::string_view kReminderFile = "var/pkg_task.tm";

// The task body.
struct ScanIssueInfo {
  std::string MessageId;
  std::vector<tools::ReposInfo> Repos;
  std::vector<std::string> ExcludePackages;
  std::vector<std::string> CveNames;
  std::map<std::string, bool> CveMap;  // true: the host needs a restart once it is repaired
  bool UpgradedLatest = false;         // true: "update", false: "upgrade-minimal"
  std::string UpgradeMinimal;          // not used

  static void Decode(FieldReader& body, ScanIssueInfo& out);
};

// The outcome of the repair command.
struct ScanIssueCveData {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<tools::Lines> StdOut;
  std::optional<tools::Lines> StdErr;
  std::string Transaction;
  std::vector<std::string> RepairCveNames;
  std::optional<tools::AlteredMap> AlteredPkgs;
};

// The answer's data: lists empty rather than absent unless a step says otherwise.
struct CveData {
  std::optional<tools::Lines> StdOut = tools::Lines{};
  std::optional<tools::Lines> StdErr = tools::Lines{};
  std::string Transaction;
  std::vector<std::string> RepairCveNames;
  std::optional<tools::AlteredMap> AlteredPkgs = tools::AlteredMap{};
};
void to_json(types::Json& j, const CveData& v);

// What ScanIssueCve answers.
struct ScanOutcome {
  std::string message;
  std::int64_t code = 0;
  CveData data;
  std::optional<base::Error> error;  // only logged
  // The repair's transaction ran: the outcome is answered even when the agent stops meanwhile.
  bool transaction_ran = false;
};

// Where the task runs: the driver's host view, the clock of the time stamp, the files the
// reminder is written through and the reminder file's path.
struct ScanHost {
  tools::PkgHost pkg;
  base::Clock* clock = &base::SystemClock();
  HostFiles* files = &SystemFiles();
  std::filesystem::path reminder_path;
};

// The advisory listing: "yum updateinfo" over the task's repositories only, for the given CVEs
// (all open advisories when none is given), with the "info" detail that names their CVEs.
std::string generateUpdateInfoCmd(const std::vector<std::string>& cve_names,
                                  std::string_view repo_path,
                                  const std::vector<tools::ReposInfo>& repos);

// Every "CVE-dddd-dddd..." in `text`, in order, repeats included.
std::vector<std::string> extractCVEs(std::string_view text);

// The repair command: the driver's install command with `action`, then one --cve per name.
std::string updateCveCommand(std::string_view tool, std::string_view repo_path,
                             const std::vector<std::string>& repo_ids, std::string_view release,
                             const std::vector<std::string>& exclude_names,
                             const std::vector<std::string>& cve_names, std::string_view action);

utils::CmdResult updateCveHelper(const tools::PkgHost& host, std::string_view tool,
                                 std::string_view repo_path,
                                 const std::vector<std::string>& repo_ids, std::string_view release,
                                 const std::vector<std::string>& exclude_names,
                                 const std::vector<std::string>& cve_names,
                                 std::string_view action);

ScanIssueCveData updateCveResultCheck(const tools::PkgHost& host, std::string_view release,
                                      std::string_view history_key, std::string_view action_word,
                                      std::string_view std_out, std::string_view std_err,
                                      const std::vector<std::string>& exclude_names);

// What updateCve did: its data or the error that ended it, and whether the repair command ran
// (to its end or its own time limit: the agent's stop never cuts it short), so that the host's
// packages may have changed.
struct CveRepairRun {
  base::Result<ScanIssueCveData> outcome;
  bool transaction_ran = false;
};

CveRepairRun updateCve(const tools::PkgHost& host, const std::vector<tools::ReposInfo>& repos,
                       const std::string& repo_path, const std::vector<std::string>& exclude_names,
                       const std::vector<std::string>& cve_names, std::string_view action);

// "YYYYMMDDhhmmss" of `t` in local time.
std::string LocalStamp(base::WallTime t);

// Writes the reminder file whole through `files`: the stamp and a line break.
base::Status WritePkgReminder(HostFiles& files, const std::filesystem::path& path,
                              std::string_view stamp);

ScanOutcome ScanIssueCve(const ScanHost& host, const std::string& message_id,
                         const std::vector<tools::ReposInfo>& repos,
                         const std::vector<std::string>& exclude_names,
                         const std::vector<std::string>& cve_names,
                         const std::map<std::string, bool>& cve_map, bool upgraded_latest,
                         const std::string& upgrade_minimal);

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SCANISSUE, &New, ConflictRule::UnlessAlone()};

class ScanIssue : public TaskHandler<ScanIssueInfo> {
 public:
  explicit ScanIssue(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, ScanIssueInfo& info) override;
  // A body that does not decode still runs with what it gave.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::scanissue
