/*
 * Runs a package install through tools::PackageTools in a fixed order. It reads the inventory,
 * writes a repository file, installs, and reads the inventory again. It returns PatchInstallData
 * that PatchInstall::Run turns into the task's Answer. Each task gets its own HostPackageTools
 * bound to its logger and context.
 */
#include "msg/event/patchinstall/patchinstall.h"

#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/cleanup.h"

namespace oska::event::patchinstall {
namespace {

// A failed step around the driver answers the base code itself, with no driver code added.
tools::PatchInstallData Failed(std::string content = {}) {
  tools::PatchInstallData d;
  d.Code = tools::kPkgTaskCodeBase;
  d.Content = std::move(content);
  return d;
}

}  // namespace

tools::PatchInstallData packageInstaller::Run(const std::vector<tools::ReposInfo>& repos,
                                              const std::vector<tools::PackagesInfo>& packages,
                                              const std::vector<std::string>& exclude_names) {
  // The inventory before only proves that the package database can be read at all.
  if (base::Result<std::string> before = tools_.ScanPackages(); !before.ok()) {
    logger_.Errorf("ScanPackages failed: {}", before.error());
    return Failed();
  }
  base::Result<std::string> repo_path = tools_.GenerateRepoConfig(repos);
  if (!repo_path.ok()) {
    logger_.Errorf("GenerateRepoConfig failed: {}", repo_path.error());
    return Failed(std::string(tools::kRepoConfigFailedText));
  }
  // From here on, every return deletes the repository file. A failed delete is only logged and
  // does not change the answer.
  tools::Cleanup remove_repo([&] {
    if (base::Status st = tools_.DelFile(*repo_path); !st.ok()) {
      logger_.Warnf("Failed to delete config file {}: {}", *repo_path, st.error());
    }
  });

  tools::InstallRun run =
      tools_.InstallPackages(repos, packages, "install", *repo_path, exclude_names);
  if (run.error) {
    logger_.Errorf("InstallPackages failed: {}", *run.error);
    tools::PatchInstallData d = Failed();
    d.InstallScanData.StdOut = tools::OrOneEmpty(run.data.StdOut);
    d.InstallScanData.StdErr = tools::OrOneEmpty(run.data.StdErr);
    // The transaction flag is kept on failures too, so the answer still tells whether a
    // transaction ran.
    d.TransactionRan = run.transaction_ran;
    return d;
  }
  base::Result<std::string> after = tools_.ScanPackages();
  if (!after.ok()) {
    logger_.Errorf("ScanPackages failed: {}", after.error());
    tools::PatchInstallData d = Failed();
    d.TransactionRan = run.transaction_ran;
    return d;
  }

  tools::PatchInstallData d;
  d.TransactionRan = run.transaction_ran;
  // A driver code of 0 stays 0 (success); a driver code of 3 becomes kPkgTaskCodeBase + 3.
  d.Code = run.data.Code == 0 ? 0 : run.data.Code + tools::kPkgTaskCodeBase;
  d.Content = run.data.Message;
  d.InstallScanData.StdOut = tools::OrOneEmpty(run.data.StdOut);
  d.InstallScanData.StdErr = tools::OrOneEmpty(run.data.StdErr);
  d.InstallScanData.TransactionID = run.data.TransactionID;
  d.InstallScanData.AlteredPkgs = run.data.AlteredPkgs;
  d.InstallScanData.Scan = std::move(after).value();
  // The check keeps the JSON from being built when debug is off. With the replace handler, invalid
  // UTF-8 in the output is replaced instead of throwing.
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debugf(
        "patchInstallData: code={} content={} data={}", d.Code, d.Content,
        tools::InstallScanJson(d).dump(-1, ' ', false, types::Json::error_handler_t::replace));
  }
  return d;
}

std::optional<Answer> PatchInstall::BadBody(const Task& task, const base::Error& error) {
  task.log.Errorf("解析JSON出错{}:", error);
  return std::nullopt;
}

Answer PatchInstall::Run(const Task& task, tools::PatchInstallInfo& info) {
  // packageInstaller keeps a reference to host_tools, which lives until this call returns.
  tools::HostPackageTools host_tools(tools::PkgHostFor(Deps, task.log, task.ctx));
  tools::PatchInstallData d =
      packageInstaller(task.log, host_tools).Run(info.Repos, info.Packages, info.ExcludePackages);
  types::Json data = tools::InstallScanJson(d);
  return {d.Code, std::move(d.Content), std::move(data), d.TransactionRan};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<PatchInstall>(deps);
}

}  // namespace oska::event::patchinstall
