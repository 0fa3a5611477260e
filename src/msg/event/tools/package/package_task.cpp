/*
 * Builds the driver's PkgHost view for one task from the handler's dependencies. HostPackageTools
 * forwards each PackageTools call to the driver's free function together with the stored host.
 * ScanPackages runs the rpm inventory command, and OrOneEmpty and InstallScanJson shape answer
 * data.
 */
#include "msg/event/tools/package/package_task.h"

#include <filesystem>

namespace oska::event::tools {

PkgHost PkgHostFor(const HandlerDeps& deps, const log::Logger& logger,
                   const base::ContextPtr& ctx) {
  PkgHost host;
  host.runner = deps.runner;
  host.ctx = ctx;
  host.log = logger;
  // A missing file service falls back to SystemFiles, and an empty host root to "/", which puts
  // repo_dir at "/tmp".
  host.files = deps.files ? deps.files : &SystemFiles();
  host.host_root = deps.host_root.empty() ? std::filesystem::path("/") : deps.host_root;
  // The host's /tmp, below the host root like every other host path.
  host.repo_dir = host.host_root / "tmp";
  return host;
}

base::Result<std::string> ScanPackages(const PkgHost& host) {
  // Only the runner's error decides failure. On success the whole stdout is moved out unparsed.
  utils::CmdResult r = host.runner->RunPackageCmd(kScanCommand, kScanSeconds);
  if (r.error) return *r.error;
  return std::move(r.std_out);
}

Lines OrOneEmpty(const std::optional<Lines>& lines) {
  // An absent list and an empty one both become one "" line, so an answer always carries at least
  // one line.
  if (!lines || lines->empty()) return Lines{""};
  return *lines;
}

types::Json InstallScanJson(const PatchInstallData& d) {
  types::Json j;
  to_json(j, d.InstallScanData);
  return j;
}

base::Status HostPackageTools::DelFile(const std::string& path) {
  // Each override passes the stored host_, so every step of a task shares one runner, context,
  // logger and file service.
  return tools::DelFile(host_, path);
}

base::Result<std::string> HostPackageTools::GenerateRepoConfig(
    const std::vector<ReposInfo>& repos) {
  return tools::GenerateRepoConfig(host_, repos);
}

InstallRun HostPackageTools::InstallPackages(const std::vector<ReposInfo>& repos,
                                             const std::vector<PackagesInfo>& packages,
                                             std::string_view action, const std::string& repo_path,
                                             const std::vector<std::string>& exclude_names) {
  return tools::InstallPackages(host_, repos, packages, action, repo_path, exclude_names);
}

base::Result<std::string> HostPackageTools::ScanPackages() { return tools::ScanPackages(host_); }

}  // namespace oska::event::tools
