/*
 * Undoes one earlier package-manager transaction for a rollback task. Run passes the decoded body
 * to patchRollback, which parses the repository list, writes a repository file and calls
 * rollbackPackages; a Cleanup guard removes that file on each return once it exists.
 * rollbackPackages checks, in order, the history identifier, the user's privilege, the package
 * tool and the OS release, then builds and runs the undo command. analyzeRollbackResult maps the
 * command's output to a code and a message. Early failures answer 20506 with empty data; a command
 * that ran answers its outcome with its stdout and stderr lines.
 */
#include "msg/event/patchrollback/patchrollback.h"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/cleanup.h"
#include "msg/event/tools/package/package_task.h"
#include "msg/event/tools/package/pkg_output.h"
#include "utils/cmd.h"
#include "utils/host.h"

namespace oska::event::patchrollback {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Turns a failed host check into an outcome: a missing stdout or stderr becomes an empty list, and
// TransactionRan stays false because no undo command ran.
RollbackOutcome FromCheck(const tools::CmdReslut& check) {
  RollbackOutcome o;
  o.Code = check.Code;
  o.Message = check.Message;
  o.Stdout = check.Stdout.value_or(tools::Lines{});
  o.Stderr = check.Stderr.value_or(tools::Lines{});
  return o;
}

// Builds the debug text for the repository list, with "{{" and "}}" as literal braces: ids a and b
// with urls u1 and u2 give "[{a u1} {b u2}]".
std::string Describe(const std::vector<tools::ReposInfo>& repos) {
  std::vector<std::string> parts;
  for (const tools::ReposInfo& r : repos) parts.push_back(fmt::format("{{{} {}}}", r.ID, r.URL));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

}  // namespace

// Repos is kept as raw JSON text; parseRepoParams reads it later, so a bad repository list is
// answered by patchRollback and not by BadBody.
void PatchRollbackMsg::Decode(FieldReader& r, PatchRollbackMsg& out) {
  r.Text("messageId", out.MessageID);
  r.Text("historyId", out.HistoryID);
  r.Text("repos", out.Repos);
}

base::Result<std::vector<tools::ReposInfo>> parseRepoParams(const log::Logger& logger,
                                                            std::string_view text) {
  std::vector<tools::ReposInfo> repos;
  // An empty text is no error: it yields an empty list, which patchRollback answers with
  // kCodeNoRepos.
  if (text.empty()) return repos;
  FieldReader r(text);
  r.ObjectList("repoParams", repos, [](FieldReader& entry, tools::ReposInfo& out) {
    entry.Text("id", out.ID);
    entry.Text("url", out.URL);
  });
  // A malformed body or entry returns the reader's error, which patchRollback answers with
  // kCodeRollbackFailed.
  if (r.error()) return *r.error();
  logger.Debugf("repos = {}\n", Describe(repos));
  return repos;
}

bool RollbackUsesTuningOptions(std::string_view release) {
  // Any release that contains "V10" but is not exactly "V10" matches. "V10(SP1)" gives true, while
  // "V10" and "V7" give false.
  return Contains(release, "V10") && release != "V10";
}

base::Status CheckHistoryID(std::string_view history_id) {
  // Quoting keeps the identifier one shell word, but the tool would still read a leading "-" as an
  // option, so that case is refused before any command runs.
  if (history_id.empty() || history_id.front() == '-') {
    return base::Error(fmt::format("历史事务ID不合法: {:?}", history_id));
  }
  return base::Ok();
}

std::string buildRollbackCommand(std::string_view tool, std::string_view repo_path,
                                 const std::vector<std::string>& repo_ids, std::string_view release,
                                 std::string_view action, std::string_view history_id) {
  // All repositories are disabled and then only the task's ids are enabled, so the undo draws
  // packages from those alone. With tool yum, ids {a,b}, release "V10(SP1)" and id 12, this gives
  // kLangPrefix, then "yum --config <quoted path> --disablerepo='*' --enablerepo=<quoted a,b>
  // --assumeyes --best --setopt=install_weak_deps=False history undo <quoted 12>". The action
  // stays unquoted because it is two words.
  std::string cmd = fmt::format("{}{} --config {} --disablerepo='*' --enablerepo={} --assumeyes",
                                tools::kLangPrefix, tool, utils::ShellQuote(repo_path),
                                utils::ShellQuote(fmt::format("{}", fmt::join(repo_ids, ","))));
  if (RollbackUsesTuningOptions(release)) cmd += " --best --setopt=install_weak_deps=False";
  cmd += fmt::format(" {} {}", action, utils::ShellQuote(history_id));
  return cmd;
}

tools::Lines collectErrorLines(std::string_view std_err, const std::optional<base::Error>& error) {
  tools::Lines lines;
  // Standard error is split only when it is not empty. The runner's error lines follow the stderr
  // lines.
  if (!std_err.empty()) lines = tools::SplitOutputLines(std_err);
  if (error) {
    tools::Lines more = tools::SplitOutputLines(error->text());
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

bool isUnfinishedTransaction(const tools::Lines& error_lines) {
  // No error lines at all counts as unfinished. A run without "Complete!" and with silent stderr
  // is therefore answered as incomplete, not as kRollbackErrorText.
  if (error_lines.empty()) return true;
  for (const std::string& line : error_lines) {
    if (Contains(line, kUnfinishedText)) return true;
  }
  return false;
}

RollbackOutcome analyzeRollbackResult(std::string_view std_out, std::string_view release,
                                      const tools::Lines& out_lines, bool unfinished,
                                      const tools::Lines& error_lines, std::string_view label) {
  RollbackOutcome o;
  o.Stdout = out_lines;
  o.Stderr = error_lines;
  // Without "Complete!" the transaction did not finish. The answer is kPkgCodeIncomplete with
  // "补丁回退软件包错误" when the transaction is unfinished, and kPkgCodeNoOp with kRollbackErrorText
  // otherwise.
  if (!Contains(std_out, "Complete!")) {
    if (unfinished) {
      o.Code = tools::kPkgCodeIncomplete;
      o.Message = fmt::format("{}软件包错误", label);
    } else {
      o.Code = tools::kPkgCodeNoOp;
      o.Message = std::string(kRollbackErrorText);
    }
    return o;
  }
  // The command completed but changed nothing. Its stderr is dropped so that the answer carries
  // only the explanatory text.
  if (Contains(std_out, "Nothing to do.") || Contains(std_out, "No packages marked for update")) {
    o.Code = tools::kPkgCodeNoOp;
    o.Message = std::string(kNoOpText);
    o.Stderr.clear();
    return o;
  }
  // Code stays 0. The release test that chose the command options also picks which analyzer reads
  // the output.
  o.Message = RollbackUsesTuningOptions(release) ? tools::AnalyzeOutputV10(out_lines)
                                                 : tools::AnalyzeOutputV7(out_lines);
  return o;
}

base::Result<RollbackOutcome> rollbackPackages(const tools::PkgHost& host,
                                               const std::vector<tools::ReposInfo>& repos,
                                               const std::string& history_id,
                                               std::string_view action,
                                               const std::string& repo_path) {
  std::vector<std::string> repo_ids;
  for (const tools::ReposInfo& repo : repos) repo_ids.push_back(repo.ID);
  // Every check comes before any host command runs.
  if (base::Status ok = CheckHistoryID(history_id); !ok.ok()) {
    host.log.Errorf("{}", ok.error());
    return ok.error();
  }

  // A check that could not run returns an error, which patchRollback answers with 20506. A check
  // that ran but failed returns its own code and message as an outcome with TransactionRan false.
  base::Result<tools::CmdReslut> privilege = tools::CheckUserPrivilege(host);
  if (!privilege.ok()) {
    host.log.Errorf("{}", privilege.error());
    return privilege.error();
  }
  if (privilege->Code != 0) {
    host.log.Errorf("{}", privilege->Message);
    return FromCheck(*privilege);
  }
  base::Result<tools::CmdReslut> tool = tools::CheckYumInstallation(host);
  if (!tool.ok()) {
    host.log.Errorf("{}", tool.error());
    return tool.error();
  }
  if (tool->Code != 0) {
    host.log.Errorf("{}", tool->Message);
    return FromCheck(*tool);
  }
  // The release is read under host_root. It chooses both the options and the output analyzer.
  base::Result<std::string> release = utils::GetOsRelease(host.host_root);
  if (!release.ok()) {
    host.log.Errorf("{}", release.error());
    return release.error();
  }

  // The installation check's message is used as the tool's name in the command.
  const std::string cmd =
      buildRollbackCommand(tool->Message, repo_path, repo_ids, *release, action, history_id);
  host.log.Infof("Rollback command: {}", cmd);
  // A failing command is not returned as an error. Its error text joins the error lines, and the
  // outcome is judged from the output.
  utils::CmdResult r = host.runner->RunPackageCmd(cmd, tools::kPkgInstallSeconds);
  host.log.Debugf("stdout: {}, stderr: {}, error: {}", r.std_out, r.std_err,
                  r.error ? r.error->text() : std::string("<nil>"));

  tools::Lines out_lines = tools::SplitOutputLines(r.std_out);
  tools::Lines error_lines = collectErrorLines(r.std_err, r.error);
  RollbackOutcome o = analyzeRollbackResult(
      r.std_out, *release, out_lines, isUnfinishedTransaction(error_lines), error_lines, kLabel);
  // This is set after the command has run, whatever its result. Only the early returns above leave
  // it false.
  o.TransactionRan = true;
  return o;
}

RollbackData patchRollback(const tools::PkgHost& host, const std::string& message_id,
                           const std::string& history_id, const std::string& repos_text) {
  RollbackData out;
  // The message ID is set first so that every answer, the early failures included, carries it.
  out.MessageID = message_id;
  host.log.Infof("Patch rollback parameters: {{MessageID:{} HistoryID:{} Repos:{}}}\n", message_id,
                 history_id, repos_text);

  base::Result<std::vector<tools::ReposInfo>> repos = parseRepoParams(host.log, repos_text);
  if (!repos.ok()) {
    out.Code = kCodeRollbackFailed;
    out.Content = fmt::format("Invalid repos format: {}", repos.error());
    return out;
  }
  // A list that parsed but holds no entries is answered 20505, before any file is written.
  if (repos->empty()) {
    out.Code = kCodeNoRepos;
    out.Content = std::string(kNoReposText);
    return out;
  }
  base::Result<std::string> repo_path = tools::GenerateRepoConfig(host, *repos);
  if (!repo_path.ok()) {
    out.Code = kCodeRollbackFailed;
    out.Content = fmt::format("配置文件生成失败: {}", repo_path.error());
    return out;
  }
  // The guard is created only once the path exists, so a failed generation has nothing to remove.
  // Remove's result is ignored.
  tools::Cleanup remove_repo([&] { (void)host.files->Remove(*repo_path); });

  base::Result<RollbackOutcome> run =
      rollbackPackages(host, *repos, history_id, "history undo", *repo_path);
  if (!run.ok()) {
    out.Code = kCodeRollbackFailed;
    out.Content = fmt::format("回滚失败: {}", run.error());
    return out;
  }
  // The code can be 0, a package code from the analysis, or the code of a failed host check.
  out.Code = run->Code;
  out.Content = run->Message;
  out.TransactionRan = run->TransactionRan;
  // Data is filled only here; the early returns keep the default empty object.
  out.Data = types::Json::object();
  out.Data["stdout"] = run->Stdout;
  out.Data["stderr"] = run->Stderr;
  host.log.Infof("rollback result: {{MessageID:{} Code:{} Content:{}}}\n", out.MessageID, out.Code,
                 out.Content);
  return out;
}

// Returning an answer means Run is not called. The failure carries code 20506 and an empty object
// as data.
std::optional<Answer> PatchRollback::BadBody(const Task& task, const base::Error& error) {
  return Failure(task.log, kCodeRollbackFailed, fmt::format("解析JSON出错{}:", error),
                 types::Json::object());
}

Answer PatchRollback::Run(const Task& task, PatchRollbackMsg& body) {
  // The host view is built for each task from Deps and the task's log and context; nothing is kept
  // between tasks.
  RollbackData out = patchRollback(tools::PkgHostFor(Deps, task.log, task.ctx), body.MessageID,
                                   body.HistoryID, body.Repos);
  return {out.Code, std::move(out.Content), std::move(out.Data), out.TransactionRan};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<PatchRollback>(deps);
}

}  // namespace oska::event::patchrollback
