/*
 * Updates packages that are already installed. PackageUpdate scans the inventory, writes a
 * repository file that a Cleanup guard deletes, and asks rpm about each named package. When at
 * least one is installed, it runs the update with all the named packages and scans again. The
 * handle functions shape the answer: a success keeps code 0 and notes the ignored packages that
 * the summary leaves out, and a failure adds kPkgTaskCodeBase to the run's code. Early failures
 * answer kPkgTaskCodeBase, with the first scan kept once it succeeded.
 */
#include "msg/event/patchupdate/patchupdate.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/cleanup.h"
#include "utils/cmd.h"

namespace oska::event::patchupdate {
namespace {

using tools::kPkgTaskCodeBase;
using tools::OrOneEmpty;

// Output and error are preset to one empty line each, so an answer with no run carries [""] in
// those fields.
tools::PatchInstallData Fresh() {
  tools::PatchInstallData d;
  d.InstallScanData.StdOut = tools::Lines{""};
  d.InstallScanData.StdErr = tools::Lines{""};
  return d;
}

std::string Joined(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, ", "));
}

std::string IgnoredNote(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return {};
  // No ignored packages means no note. Otherwise, for a and b, "；因未安装而忽略升级的软件包：a, b\n" is
  // appended.
  return fmt::format(fmt::runtime(kIgnoredNoteText), Joined(ignored));
}

}  // namespace

bool PlainPackageName(std::string_view name) {
  // "bash" and "glibc-devel" pass; "", "-x" and "a b" fail.
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

base::Result<bool> filterInstalledPkg(const tools::PkgHost& host, const std::string& name) {
  if (!PlainPackageName(name)) {
    host.log.Infof("not a package name, taken as not installed: {:?}", name);
    return false;
  }
  // "--" ends rpm's options. "2>&1" folds stderr into std_out, which the error text below then
  // carries.
  const std::string cmd = "rpm -q -- " + utils::ShellQuote(name) + " 2>&1";
  host.log.Info(cmd);
  utils::CmdResult r = host.runner->RunCmdSysctl(host.ctx, cmd, kQuerySeconds);
  // A run without error means rpm exited 0, so the package is installed.
  if (!r.error) return true;
  // Only an exit status tells "not installed"; a time-out or a kill says nothing about it.
  if (r.exit_code > 0) return false;
  base::Error err(fmt::format("{} : {}", r.error->text(), r.std_out));
  host.log.Errorf("RunCmdSysctl failed: {}", err);
  return err;
}

FilterOutcome filterInstalledPkgs(const tools::PkgHost& host,
                                  const std::vector<tools::PackagesInfo>& packages) {
  FilterOutcome out;
  // The first query error ends the walk, and packages after it are never asked about.
  for (const tools::PackagesInfo& pkg : packages) {
    base::Result<bool> installed = filterInstalledPkg(host, pkg.Name);
    if (!installed.ok()) {
      out.error = installed.error();
      return out;
    }
    if (*installed) {
      out.found.installed.push_back(pkg);
    } else {
      // Name bash, version 5.1, release 8 and arch x86_64 give "bash-5.1-8-x86_64", with a dash
      // before the arch.
      out.found.ignored.push_back(
          fmt::format("{}-{}-{}-{}", pkg.Name, pkg.Version, pkg.Release, pkg.Arch));
    }
  }
  return out;
}

std::vector<std::string> filterUnprocessedPackages(const std::vector<std::string>& ignored,
                                                   std::string_view summary) {
  std::vector<std::string> out;
  for (const std::string& text : ignored) {
    // This is a plain substring test, so a text found inside a longer mention also counts as
    // mentioned.
    if (summary.find(text) == std::string_view::npos) out.push_back(text);
  }
  return out;
}

tools::PatchInstallData handleNoPackagesToUpdate(const std::vector<std::string>& ignored) {
  // Fresh data is used, so the inventory scan taken before the filter is not part of this answer.
  tools::PatchInstallData d = Fresh();
  d.Code = kCodeNoneInstalled;
  d.Content = fmt::format(fmt::runtime(kNoneInstalledText), Joined(ignored));
  return d;
}

tools::PatchInstallData handleSuccessfulUpdate(const tools::InstallData& run,
                                               const std::vector<std::string>& ignored,
                                               std::string scan) {
  tools::PatchInstallData d;
  d.Code = 0;
  // Only the ignored packages that the run's message does not mention are appended.
  d.Content = run.Message + IgnoredNote(filterUnprocessedPackages(ignored, run.Message));
  d.InstallScanData.StdOut = run.StdOut;
  d.InstallScanData.StdErr = run.StdErr;
  d.InstallScanData.TransactionID = run.TransactionID;
  d.InstallScanData.AlteredPkgs = run.AlteredPkgs;
  d.InstallScanData.Scan = std::move(scan);
  return d;
}

tools::PatchInstallData handleFailedUpdate(const tools::InstallData& run,
                                           const std::vector<std::string>& ignored,
                                           std::string scan) {
  tools::PatchInstallData d;
  // A run code of 3 becomes kPkgTaskCodeBase + 3.
  d.Code = run.Code + kPkgTaskCodeBase;
  d.Content = run.Message + IgnoredNote(ignored);
  d.InstallScanData.StdOut = OrOneEmpty(run.StdOut);
  d.InstallScanData.StdErr = OrOneEmpty(run.StdErr);
  d.InstallScanData.Scan = std::move(scan);
  return d;
}

tools::PatchInstallData PatchUpdate::PackageUpdate(const log::Logger& logger,
                                                   tools::PackageTools& tools,
                                                   const tools::PkgHost& host,
                                                   const std::vector<tools::ReposInfo>& repos,
                                                   const std::vector<tools::PackagesInfo>& packages,
                                                   const std::vector<std::string>& exclude_names) {
  tools::PatchInstallData d = Fresh();
  // If the first scan fails, the answer is the base code with empty content.
  base::Result<std::string> before = tools.ScanPackages();
  if (!before.ok()) {
    logger.Errorf("ScanPackages failed: {}", before.error());
    d.Code = kPkgTaskCodeBase;
    return d;
  }
  d.InstallScanData.Scan = std::move(before).value();

  base::Result<std::string> repo_path = tools.GenerateRepoConfig(repos);
  if (!repo_path.ok()) {
    logger.Errorf("GenerateRepoConfig failed: {}", repo_path.error());
    d.Code = kPkgTaskCodeBase;
    d.Content = std::string(tools::kRepoConfigFailedText);
    return d;
  }
  // A failed deletion is only logged. The guard also runs on the early returns that follow.
  tools::Cleanup remove_repo([&] {
    if (base::Status st = tools.DelFile(*repo_path); !st.ok()) {
      logger.Errorf("Delete config file failed: {}", st.error());
    }
  });

  FilterOutcome filtered = filterInstalledPkgs(host, packages);
  if (filtered.error) {
    logger.Errorf("Filter installed packages failed: {}", *filtered.error);
    d.Code = kPkgTaskCodeBase;
    d.Content = filtered.error->text();
    return d;
  }
  const std::vector<std::string>& ignored = filtered.found.ignored;
  // With nothing installed, no update runs. The answer is 20500, listing every ignored package.
  if (filtered.found.installed.empty()) return handleNoPackagesToUpdate(ignored);

  // All the named packages go to the update, the ignored ones as well: the package manager
  // skips what is not installed, and its summary shows what it did.
  tools::InstallRun run =
      tools.InstallPackages(repos, packages, "update", *repo_path, exclude_names);
  // Run output replaces the preset [""] only when it is present and not empty.
  if (run.data.StdOut && !run.data.StdOut->empty()) d.InstallScanData.StdOut = run.data.StdOut;
  if (run.data.StdErr && !run.data.StdErr->empty()) d.InstallScanData.StdErr = run.data.StdErr;
  // This is recorded before the error check, so an answer for a failed run still tells whether the
  // transaction ran.
  d.TransactionRan = run.transaction_ran;
  if (run.error) {
    logger.Errorf("InstallPackages failed: {}", *run.error);
    d.Code = kPkgTaskCodeBase;
    return d;
  }
  // The scan after the update becomes the answer's inventory.
  base::Result<std::string> after = tools.ScanPackages();
  if (!after.ok()) {
    logger.Errorf("ScanPackages after update failed: {}", after.error());
    d.Code = kPkgTaskCodeBase;
    return d;
  }
  tools::PatchInstallData done =
      run.data.Code != 0 ? handleFailedUpdate(run.data, ignored, std::move(after).value())
                         : handleSuccessfulUpdate(run.data, ignored, std::move(after).value());
  // The handle functions do not set this, so it is copied again here.
  done.TransactionRan = run.transaction_ran;
  return done;
}

std::optional<Answer> PatchUpdate::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析JSON出错:{}", error);
  // Returning nullopt lets Run proceed with whatever the body decoded.
  return std::nullopt;
}

Answer PatchUpdate::Run(const Task& task, tools::PatchInstallInfo& info) {
  // Repository and package addresses may carry credentials: the log gets the request's shape.
  task.log.Debugf("request: {} repositories, {} packages, {} excluded, checkDeps {}",
                  info.Repos.size(), info.Packages.size(), info.ExcludePackages.size(),
                  info.CheckDeps);
  tools::PkgHost host = tools::PkgHostFor(Deps, task.log, task.ctx);
  tools::HostPackageTools host_tools(host);
  tools::PatchInstallData d =
      PackageUpdate(task.log, host_tools, host, info.Repos, info.Packages, info.ExcludePackages);
  // InstallScanJson builds the answer's data from the result.
  types::Json data = tools::InstallScanJson(d);
  return {d.Code, std::move(d.Content), std::move(data), d.TransactionRan};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<PatchUpdate>(deps);
}

}  // namespace oska::event::patchupdate
