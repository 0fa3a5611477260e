#include "msg/event/patchinstall/patchinstall.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/answer.h"
#include "msg/event/tools/cleanup.h"

namespace oska::event::patchinstall {
namespace {

tools::PatchInstallData Failed(std::string content = {}) {
  tools::PatchInstallData d;
  d.Code = kCodeBase;
  d.Content = std::move(content);
  return d;
}

types::Json DataJson(const tools::PatchInstallData& d) {
  types::Json j;
  to_json(j, d.InstallScanData);
  return j;
}

}  // namespace

tools::PkgHost PkgHostFor(const HandlerDeps& deps, const log::Logger& logger,
                          const base::ContextPtr& ctx) {
  tools::PkgHost host;
  host.runner = deps.runner;
  host.ctx = ctx;
  host.log = logger;
  host.host_root = deps.host_root.empty() ? std::filesystem::path("/") : deps.host_root;
  return host;
}

base::Result<std::string> ScanPackages(const tools::PkgHost& host) {
  utils::CmdResult r = host.runner->RunPackageCmd(kScanCommand, kScanSeconds);
  if (r.error) return *r.error;
  return std::move(r.std_out);
}

tools::Lines OrOneEmpty(const std::optional<tools::Lines>& lines) {
  if (!lines || lines->empty()) return tools::Lines{""};
  return *lines;
}

base::Status toolsWrapper::DelFile(const std::string& path) { return tools::DelFile(host_, path); }

base::Result<std::string> toolsWrapper::GenerateRepoConfig(
    const std::vector<tools::ReposInfo>& repos) {
  return tools::GenerateRepoConfig(host_, repos);
}

tools::InstallRun toolsWrapper::InstallPackages(const std::vector<tools::ReposInfo>& repos,
                                                const std::vector<tools::PackagesInfo>& packages,
                                                std::string_view action,
                                                const std::string& repo_path,
                                                const std::vector<std::string>& exclude_names) {
  return tools::InstallPackages(host_, repos, packages, action, repo_path, exclude_names);
}

base::Result<std::string> toolsWrapper::ScanPackages() { return patchinstall::ScanPackages(host_); }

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
    return Failed(std::string(kRepoConfigFailedText));
  }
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
    d.InstallScanData.StdOut = OrOneEmpty(run.data.StdOut);
    d.InstallScanData.StdErr = OrOneEmpty(run.data.StdErr);
    return d;
  }
  base::Result<std::string> after = tools_.ScanPackages();
  if (!after.ok()) {
    logger_.Errorf("ScanPackages failed: {}", after.error());
    return Failed();
  }

  tools::PatchInstallData d;
  d.Code = run.data.Code == 0 ? 0 : run.data.Code + kCodeBase;
  d.Content = run.data.Message;
  d.InstallScanData.StdOut = OrOneEmpty(run.data.StdOut);
  d.InstallScanData.StdErr = OrOneEmpty(run.data.StdErr);
  d.InstallScanData.TransactionID = run.data.TransactionID;
  d.InstallScanData.AlteredPkgs = run.data.AlteredPkgs;
  d.InstallScanData.Scan = std::move(after).value();
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debugf("patchInstallData: code={} content={} data={}", d.Code, d.Content,
                   DataJson(d).dump(-1, ' ', false, types::Json::error_handler_t::replace));
  }
  return d;
}

PatchInstall::PatchInstall(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

tools::PatchInstallData PatchInstall::PackageInstall(
    const log::Logger& logger, const base::ContextPtr& ctx, const std::string& /*message_id*/,
    const std::vector<tools::ReposInfo>& repos, const std::vector<tools::PackagesInfo>& packages,
    bool /*check_deps*/, const std::vector<std::string>& exclude_names) {
  toolsWrapper host_tools(PkgHostFor(Deps, logger, ctx));
  return packageInstaller(logger, host_tools).Run(repos, packages, exclude_names);
}

base::Result<std::string> PatchInstall::handlerEvent(const base::ContextPtr& ctx,
                                                     const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  try {
    // A body that does not decode still runs with what it gave: the outcome says what happened.
    tools::DecodedPatchInstallInfo body = tools::DecodePatchInstallInfo(record.Body);
    if (body.error) logger.Errorf("解析JSON出错{}:", *body.error);
    const tools::PatchInstallInfo& info = body.info;
    tools::PatchInstallData d = PackageInstall(logger, ctx, info.MessageId, info.Repos,
                                               info.Packages, info.CheckDeps, info.ExcludePackages);
    return tools::EncodeResult(Pool, record, PATCHINSTALL, d.Code, d.Content, DataJson(d));
  } catch (const std::exception& e) {
    logger.Errorf("patch install handler: {}", e.what());
    return base::Error(fmt::format("patch install handler: {}", e.what()));
  }
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<PatchInstall>(deps);
}

}  // namespace oska::event::patchinstall
