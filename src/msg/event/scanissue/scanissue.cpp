/*
 * Repairs CVEs through the package manager in a fixed sequence. ScanIssueCve refuses an empty CVE
 * or repository list, writes a repository config for the task's repositories, lists the open
 * advisories, runs the repair through updateCve, lists them again, and takes the CVEs open before
 * but not after as repaired. updateCve checks privilege, the installed tool and the OS release
 * before it builds the command; updateCveResultCheck reads the command's output and, on success,
 * the package history. The temporary repository config is removed on every return once it has been
 * written, and ScanIssue::Run wraps the outcome into an Answer that carries whether the
 * transaction ran.
 */
#include "msg/event/scanissue/scanissue.h"

#include <re2/re2.h>
#include <time.h>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "msg/event/tools/cleanup.h"
#include "msg/event/tools/package/pkg_history.h"
#include "msg/event/tools/package/pkg_output.h"
#include "utils/cmd.h"
#include "utils/host.h"

namespace oska::event::scanissue {
namespace {

const RE2& CvePattern() {
  // Captures "CVE-", four digits and at least four more: "CVE-1111-2222" and "CVE-1111-222222"
  // match, while "CVE-11-1" does not. The static local is built once, on first use.
  static const RE2 re(R"((CVE-\d{4}-\d{4,}))");
  return re;
}

std::string JoinedQuoted(const std::vector<std::string>& values) {
  // All ids are joined by commas into one quoted word, so ids a and b give a,b for --enablerepo.
  return utils::ShellQuote(fmt::format("{}", fmt::join(values, ",")));
}

// Each CVE as the value of its own option: a name can never be read as an option itself.
std::string CveOptions(const std::vector<std::string>& cve_names) {
  // {X, Y} gives " --cve=X --cve=Y" with each value quoted; an empty list gives an empty string,
  // so the command carries no --cve at all.
  std::string out;
  for (const std::string& cve : cve_names) out += " --cve=" + utils::ShellQuote(cve);
  return out;
}

tools::StringSet SetOf(const std::vector<std::string>& items) {
  tools::StringSet s;
  for (const std::string& item : items) s.Add(item);
  return s;
}

// Used for debug logs only: the elements space-separated in brackets, such as [A B].
std::string Show(const tools::StringSet& s) {
  return fmt::format("[{}]", fmt::join(s.Elements(), " "));
}

ScanOutcome Stop(std::int64_t code, std::string message) {
  ScanOutcome o;
  o.code = code;
  // The same text becomes the logged error and the answer's message; data keeps CveData's empty
  // lists.
  o.error = base::Error(message);
  o.message = std::move(message);
  return o;
}

using tools::OrOneEmpty;

}  // namespace

void ScanIssueInfo::Decode(FieldReader& r, ScanIssueInfo& out) {
  r.Text("messageId", out.MessageId);
  r.ObjectList("repos", out.Repos, [](FieldReader& entry, tools::ReposInfo& repo) {
    entry.Text("id", repo.ID);
    entry.Text("url", repo.URL);
  });
  r.TextList("excludePackages", out.ExcludePackages);
  r.TextList("cveNames", out.CveNames);
  r.Bool("upgradedLatest", out.UpgradedLatest);
  r.Text("upgrade_minimal", out.UpgradeMinimal);
  // Read last: its problem is the one reported only when no other field had one.
  r.BoolMap("cveMap", out.CveMap);
}

// An absent StdOut, StdErr or AlteredPkgs becomes JSON null, while a present but empty one stays
// an empty array or object; this is why CveData starts them as empty values.
void to_json(types::Json& j, const CveData& v) {
  j = types::Json::object();
  j["stdout"] = v.StdOut ? types::Json(*v.StdOut) : types::Json(nullptr);
  j["stderr"] = v.StdErr ? types::Json(*v.StdErr) : types::Json(nullptr);
  j["transaction"] = v.Transaction;
  j["repairCveNames"] = v.RepairCveNames;
  if (v.AlteredPkgs) {
    types::Json altered = types::Json::object();
    for (const auto& [action, pkgs] : *v.AlteredPkgs) altered[action] = pkgs;
    j["alteredPkgs"] = std::move(altered);
  } else {
    j["alteredPkgs"] = nullptr;
  }
}

std::string generateUpdateInfoCmd(const std::vector<std::string>& cve_names,
                                  std::string_view repo_path,
                                  const std::vector<tools::ReposInfo>& repos) {
  std::vector<std::string> ids;
  // Only the repository ids are used here; --disablerepo='*' followed by --enablerepo limits the
  // listing to these ids.
  for (const tools::ReposInfo& repo : repos) ids.push_back(repo.ID);
  // Always yum: on a dnf host it is dnf under its other name, and the listing is the same.
  return fmt::format("{}yum updateinfo --config {}{} --disablerepo='*' --enablerepo={} info",
                     tools::kLangPrefix, utils::ShellQuote(repo_path), CveOptions(cve_names),
                     JoinedQuoted(ids));
}

// FindAndConsume moves rest past each match, so every occurrence is taken once and in order;
// duplicates stay until SetOf folds them.
std::vector<std::string> extractCVEs(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece rest(text.data(), text.size());
  std::string cve;
  while (RE2::FindAndConsume(&rest, CvePattern(), &cve)) out.push_back(cve);
  return out;
}

std::string updateCveCommand(std::string_view tool, std::string_view repo_path,
                             const std::vector<std::string>& repo_ids, std::string_view release,
                             const std::vector<std::string>& exclude_names,
                             const std::vector<std::string>& cve_names, std::string_view action) {
  // The CVE options follow the driver's prefix, so each --cve comes after everything the prefix
  // holds.
  return tools::InstallCommandPrefix(tool, repo_path, repo_ids, release, exclude_names, action) +
         CveOptions(cve_names);
}

utils::CmdResult updateCveHelper(const tools::PkgHost& host, std::string_view tool,
                                 std::string_view repo_path,
                                 const std::vector<std::string>& repo_ids, std::string_view release,
                                 const std::vector<std::string>& exclude_names,
                                 const std::vector<std::string>& cve_names,
                                 std::string_view action) {
  const std::string cmd =
      updateCveCommand(tool, repo_path, repo_ids, release, exclude_names, cve_names, action);
  host.log.Debug(cmd);
  // RunPackageCmd is given no task context, so the repair runs to its end or until
  // kPkgInstallSeconds.
  return host.runner->RunPackageCmd(cmd, tools::kPkgInstallSeconds);
}

ScanIssueCveData updateCveResultCheck(const tools::PkgHost& host, std::string_view /*release*/,
                                      std::string_view history_key, std::string_view action_word,
                                      std::string_view std_out, std::string_view std_err,
                                      const std::vector<std::string>& /*exclude_names*/) {
  tools::Lines out_lines = tools::SplitOutputLines(std_out);
  // Empty stderr becomes no lines at all rather than whatever splitting an empty text would give.
  tools::Lines err_lines = std_err.empty() ? tools::Lines{} : tools::SplitOutputLines(std_err);
  ScanIssueCveData d;
  auto no_op = [&] {
    d.Code = tools::kPkgCodeNoOp;
    d.Message = std::string(tools::kNoOpText);
    d.StdOut = std::move(out_lines);
    d.StdErr = std::move(err_lines);
    return d;
  };
  // The checks run in order: "Nothing to do" on stderr wins even without "Complete!"; a missing
  // "Complete!" is a failure; stdout saying nothing to do is also a no-op.
  if (tools::HasLine(err_lines, "Nothing to do")) return no_op();
  if (!tools::HasLine(out_lines, "Complete!")) {
    d.Code = tools::kPkgCodeIncomplete;
    d.Message = fmt::format("{}软件包错误", action_word);
    d.StdOut = std::move(out_lines);
    d.StdErr = std::move(err_lines);
    return d;
  }
  if (tools::SaysNothingToDo(out_lines)) return no_op();

  // The summary is computed before the history read but becomes the message only if that read
  // succeeds.
  std::string summary = tools::AnalyzeOutputV10(out_lines);
  // The transaction is over: reading what it did belongs to it, whatever stops meanwhile.
  tools::PkgHost after = host;
  after.ctx = nullptr;
  base::Result<tools::HistoryAnalysis> history = tools::AnalyzeHistory(after, history_key);
  if (!history.ok()) {
    host.log.Errorf("{}", history.error());
    // On a history failure, d carries only kPkgCodeNoHistory: no message, no output and no
    // transaction.
    d.Code = tools::kPkgCodeNoHistory;
    return d;
  }
  d.Message = std::move(summary);
  d.StdOut = std::move(out_lines);
  d.StdErr = std::move(err_lines);
  // The transaction id and the altered packages come from the history, not from the command's
  // output.
  d.Transaction = std::move(history->id);
  d.AlteredPkgs = std::move(history->altered);
  return d;
}

CveRepairRun updateCve(const tools::PkgHost& host, const std::vector<tools::ReposInfo>& repos,
                       const std::string& repo_path, const std::vector<std::string>& exclude_names,
                       const std::vector<std::string>& cve_names, std::string_view action) {
  std::vector<std::string> repo_ids;
  for (const tools::ReposInfo& repo : repos) repo_ids.push_back(repo.ID);
  // A check that answers a non-zero Code is reported like a failed repair, with the check's own
  // code, text and output.
  auto from_check = [](const tools::CmdReslut& check) {
    ScanIssueCveData d;
    d.Code = check.Code;
    d.Message = check.Message;
    d.StdOut = check.Stdout;
    d.StdErr = check.Stderr;
    return d;
  };
  // Privilege, then tool, then release: each failure stops before the next step, and these returns
  // leave transaction_ran false, since nothing ran yet.
  base::Result<tools::CmdReslut> privilege = tools::CheckUserPrivilege(host);
  if (!privilege.ok()) {
    host.log.Errorf("{}", privilege.error());
    return {privilege.error()};
  }
  if (privilege->Code != 0) return {from_check(*privilege)};
  base::Result<tools::CmdReslut> tool = tools::CheckYumInstallation(host);
  if (!tool.ok()) {
    host.log.Errorf("{}", tool.error());
    return {tool.error()};
  }
  if (tool->Code != 0) return {from_check(*tool)};
  base::Result<std::string> release = utils::GetOsRelease(host.host_root);
  if (!release.ok()) {
    host.log.Errorf("{}", release.error());
    return {release.error()};
  }

  // The tool check's Message is what goes in as the command's tool.
  utils::CmdResult r = updateCveHelper(host, tool->Message, repo_path, repo_ids, *release,
                                       exclude_names, cve_names, action);
  // From here transaction_ran is true even when the command returned an error, because the
  // packages may have changed.
  if (r.error) return {*r.error, true};
  return {
      updateCveResultCheck(host, *release, repo_path, "升级", r.std_out, r.std_err, exclude_names),
      true};
}

std::string LocalStamp(base::WallTime t) {
  // localtime_r fills a struct on the caller's stack, so concurrent calls share no state; the
  // 14-character stamp fits in buf's 32 bytes.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

base::Status WritePkgReminder(HostFiles& files, const std::filesystem::path& path,
                              std::string_view stamp) {
  // The parent directories are made first; a failure there stops before the file is written.
  if (base::Status made = files.MakeDirectories(path.parent_path(), 0777); !made.ok()) {
    return made;
  }
  // Replaced whole, so that the reminder task never reads half a time stamp.
  return files.ReplaceFile(path, fmt::format("{}\n", stamp), 0600);
}

ScanOutcome ScanIssueCve(const ScanHost& host, const std::string& /*message_id*/,
                         const std::vector<tools::ReposInfo>& repos,
                         const std::vector<std::string>& exclude_names,
                         const std::vector<std::string>& cve_names,
                         const std::map<std::string, bool>& cve_map, bool upgraded_latest,
                         const std::string& /*upgrade_minimal*/) {
  const log::Logger& log = host.pkg.log;
  // An empty CVE list stops before anything touches the host.
  if (cve_names.empty()) {
    log.Error("CVE修复失败, CVE列表为空");
    return Stop(kCodeMissing, std::string(kNoCveText));
  }
  const std::string action = upgraded_latest ? "update" : "upgrade-minimal";
  tools::StringSet restart;
  // Only entries marked true join restart, and their keys need not appear in cve_names.
  for (const auto& [cve, needs_restart] : cve_map) {
    if (needs_restart) restart.Add(cve);
  }
  if (repos.empty()) {
    log.Error("CVE修复失败, 软件仓库列表为空");
    return Stop(kCodeMissing, std::string(kNoReposText));
  }

  base::Result<std::string> repo_path = tools::GenerateRepoConfig(host.pkg, repos);
  if (!repo_path.ok()) {
    log.Errorf("{}", repo_path.error());
    ScanOutcome o;
    o.code = kCodeFailed;
    o.message = std::string(tools::kRepoConfigFailedText);
    o.error = repo_path.error();
    return o;
  }
  // Registered only once the config exists, so a failed GenerateRepoConfig leaves nothing to
  // remove.
  tools::Cleanup remove_repo([&] { (void)tools::DelFile(host.pkg, *repo_path); });

  // The listing is given no CVE names, so it covers every open advisory in these repositories; the
  // same command runs before and after the repair.
  const std::string list_cmd = generateUpdateInfoCmd({}, *repo_path, repos);
  // Before the repair the listing honours the task's context, so a stop here ends the task with
  // nothing changed.
  utils::CmdResult before = host.pkg.runner->RunCmdSysctl(host.pkg.ctx, list_cmd, kListSeconds);
  if (before.error) {
    ScanOutcome o = Stop(kCodeFailed, fmt::format("获取安全公告信息异常 {}", *before.error));
    o.error = *before.error;
    return o;
  }
  tools::StringSet open_before = SetOf(extractCVEs(before.std_out));

  CveRepairRun run = updateCve(host.pkg, repos, *repo_path, exclude_names, cve_names, action);
  const bool ran = run.transaction_ran;
  if (!run.outcome.ok()) {
    ScanOutcome o = Stop(kCodeFailed, fmt::format("修复CVE异常 {}", run.outcome.error()));
    log.Errorf("ScanIssue {}", run.outcome.error());
    o.error = run.outcome.error();
    o.transaction_ran = ran;
    return o;
  }
  // The pointer points into run, which lives until the function returns.
  const ScanIssueCveData* repair = &*run.outcome;

  // Once the repair ran, the listing after it is the one that tells what it closed, so the
  // agent's stop does not cut it either: a run again after the restart would find those CVEs
  // no longer open and report nothing repaired.
  utils::CmdResult after =
      ran ? host.pkg.runner->RunPackageCmd(list_cmd, kListSeconds)
          : host.pkg.runner->RunCmdSysctl(host.pkg.ctx, list_cmd, kListSeconds);
  if (after.error) {
    ScanOutcome o = Stop(kCodeFailed, fmt::format("获取安全公告信息异常, {}", *after.error));
    o.error = *after.error;
    o.transaction_ran = ran;
    return o;
  }
  tools::StringSet open_after = SetOf(extractCVEs(after.std_out));
  // Open before less open after: before {A, B, C} and after {C} give {A, B}.
  tools::StringSet repaired = open_before.Difference(open_after);

  // A run that completed but closed nothing the listing shows still fixed what the server
  // asked for: the CVEs it marks for a restart are reported, and the reminder written.
  tools::StringSet reported = repaired;
  // If the repair succeeded, nothing shows as closed and cve_map marks B true, reported becomes
  // {B}; once anything is closed, the restart CVEs are not added.
  if (repair->Code == 0 && !restart.IsEmpty() && repaired.IsEmpty()) {
    reported = repaired.Union(restart);
  }
  log.Debugf("availableCves: {}", Show(open_before));
  log.Debugf("availableCvesSec: {}", Show(open_after));
  log.Debugf("installedCves: {}", Show(reported));
  log.Debugf("restartCveSet: {}", Show(restart));

  // The reminder is written only when a reported CVE needs a restart; a failure to write it is
  // only logged and leaves the answer unchanged.
  if (!restart.Intersection(reported).IsEmpty()) {
    if (base::Status st =
            WritePkgReminder(*host.files, host.reminder_path, LocalStamp(host.clock->Now()));
        !st.ok()) {
      log.Errorf("pkg remind err:{}", st.error());
    }
  }

  ScanOutcome o;
  o.transaction_ran = ran;
  if (repair->Code != 0) {
    // A failed repair with nothing closed answers its code plus kCodeRepairBase, so code 3 becomes
    // 20524; if some CVE closed anyway, it answers kCodeSomeClosed.
    o.code = reported.IsEmpty() ? repair->Code + kCodeRepairBase : kCodeSomeClosed;
    o.message = repair->Message;
    o.data.StdOut = OrOneEmpty(repair->StdOut);
    o.data.StdErr = OrOneEmpty(repair->StdErr);
  } else {
    o.code = 0;
    o.message = std::string(kRepairedText);
    // On success CveData keeps its empty-list defaults unless the repair printed something.
    if (repair->StdOut && !repair->StdOut->empty()) o.data.StdOut = repair->StdOut;
    if (repair->StdErr && !repair->StdErr->empty()) o.data.StdErr = repair->StdErr;
  }
  o.data.Transaction = repair->Transaction;
  o.data.AlteredPkgs = repair->AlteredPkgs;
  o.data.RepairCveNames = reported.Elements();
  return o;
}

std::optional<Answer> ScanIssue::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析JSON出错{}:", error);
  return std::nullopt;
}

Answer ScanIssue::Run(const Task& task, ScanIssueInfo& info) {
  ScanHost host;
  host.pkg = tools::PkgHostFor(Deps, task.log, task.ctx);
  // Clock and files are replaced only when the deps supply them; otherwise ScanHost's system
  // defaults stay.
  if (Deps.clock != nullptr) host.clock = Deps.clock;
  if (Deps.files != nullptr) host.files = Deps.files;
  host.reminder_path = Deps.AgentPath(kReminderFile);
  ScanOutcome out =
      ScanIssueCve(host, info.MessageId, info.Repos, info.ExcludePackages, info.CveNames,
                   info.CveMap, info.UpgradedLatest, info.UpgradeMinimal);
  // The error is only logged here; the answer carries the code and the message.
  if (out.error) task.log.Errorf("扫描CVE失败:{}", *out.error);
  types::Json data;
  to_json(data, out.data);
  return {out.code, std::move(out.message), std::move(data), out.transaction_ran};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<ScanIssue>(deps);
}

}  // namespace oska::event::scanissue
