// The handler of PATCHROllBACK tasks: undoes one earlier package-manager transaction, named by
// the identifier a patch install, update or CVE repair answered, with the repositories the task
// names ("history undo" through a repository file of its own, removed on every path).
//
// The steps are free functions over the package driver's host view, so that each can be
// tested alone. A PatchRollback keeps no per-task state; safe from any thread. It does not own
// its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_records.h"
#include "types/message.h"

namespace oska::event::patchrollback {

inline constexpr std::int64_t kCodeNoRepos = 20505;
inline constexpr std::int64_t kCodeRollbackFailed = 20506;
inline constexpr std::string_view kLabel = "补丁回退";
inline constexpr std::string_view kNoReposText = "下发任务的软件包组为空";
inline constexpr std::string_view kRollbackErrorText = "回退错误";
inline constexpr std::string_view kUnfinishedText = "There are unfinished transactions remaining.";
inline constexpr std::string_view kNoOpText =
    "未发生实际操作,可能的原因：1.软件包未安装，2.已安装的软件包版本更高3.软件仓库无对应的软件包";

// The task body.
struct PatchRollbackMsg {
  std::string MessageID;
  std::string HistoryID;
  std::string Repos;  // JSON: {"repoParams":[{"id":..,"url":..}]}; may be empty

  static void Decode(FieldReader& body, PatchRollbackMsg& out);
};

// The outcome; Data is empty on an early failure, else it holds "stdout" and "stderr".
struct RollbackData {
  std::string MessageID;
  std::int64_t Code = 0;
  std::string Content;
  types::Json Data = types::Json::object();
  // The undo's transaction ran (see RollbackOutcome).
  bool TransactionRan = false;
};

// The outcome of the undo command: code, message, output lines, error lines.
struct RollbackOutcome {
  std::int64_t Code = 0;
  std::string Message;
  tools::Lines Stdout;
  tools::Lines Stderr;
  // The undo command ran, to its end or its own time limit (the agent's stop never cuts it
  // short): the outcome is what happened on the host.
  bool TransactionRan = false;
};

base::Result<std::vector<tools::ReposInfo>> parseRepoParams(const log::Logger& logger,
                                                            std::string_view text);

// True for the releases whose undo gets "--best" and "--setopt=install_weak_deps=False": the
// service-pack releases of V10 ("V10(SP1)"), not V10 itself.
bool RollbackUsesTuningOptions(std::string_view release);

// A transaction identifier the undo may name: not empty, and not starting with "-", so that it
// can never be read as an option.
base::Status CheckHistoryID(std::string_view history_id);

std::string buildRollbackCommand(std::string_view tool, std::string_view repo_path,
                                 const std::vector<std::string>& repo_ids, std::string_view release,
                                 std::string_view action, std::string_view history_id);

// Standard error's lines (none when it is empty), then the lines of the runner's error text.
tools::Lines collectErrorLines(std::string_view std_err, const std::optional<base::Error>& error);

// True when there are no error lines, or one says that unfinished transactions remain.
bool isUnfinishedTransaction(const tools::Lines& error_lines);

RollbackOutcome analyzeRollbackResult(std::string_view std_out, std::string_view release,
                                      const tools::Lines& out_lines, bool unfinished,
                                      const tools::Lines& error_lines, std::string_view label);

// Checks, then the undo command; a failed command is no error here, it shows in the lines.
base::Result<RollbackOutcome> rollbackPackages(const tools::PkgHost& host,
                                               const std::vector<tools::ReposInfo>& repos,
                                               const std::string& history_id,
                                               std::string_view action,
                                               const std::string& repo_path);

RollbackData patchRollback(const tools::PkgHost& host, const std::string& message_id,
                           const std::string& history_id, const std::string& repos_text);

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{PATCHROllBACK, &New, ConflictRule::UnlessAlone()};

class PatchRollback : public TaskHandler<PatchRollbackMsg> {
 public:
  explicit PatchRollback(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, PatchRollbackMsg& body) override;
  // A body that does not decode is answered 20506 and nothing runs.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::patchrollback
