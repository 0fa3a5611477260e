// The handler of PATCHINSTALL tasks: installs the packages a task names from the repositories it
// names, and answers what the run installed, the transaction that did it and the host's package
// inventory afterwards.
//
// The install is the package driver's (tools/pkg_driver.h); this handler adds the inventory
// before and after, the repository file's removal on every path once it exists, and the
// mapping of the driver's outcome to the answer's code (20501 plus the driver's code).
//
// The host work sits behind ToolsInterface, so that the order of the steps can be tested
// without a host. A PatchInstall keeps no per-task state; safe from any thread. It does not own
// its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/event/tools/pkg_driver.h"
#include "msg/event/tools/pkg_records.h"

namespace oska::event::patchinstall {

inline constexpr std::int64_t kCodeBase = 20501;
inline constexpr std::string_view kRepoConfigFailedText = "生成软件仓库配置异常";
inline constexpr std::string_view kScanCommand =
    "LANG=en_US.UTF-8 rpm -qa --qf '%{name} %{version} %{release} %{arch} %{installtime} "
    "%{epoch}\\n'";
inline constexpr std::int64_t kScanSeconds = 120;

// The host operations a package task needs.
class ToolsInterface {
 public:
  virtual ~ToolsInterface() = default;
  virtual base::Status DelFile(const std::string& path) = 0;
  virtual base::Result<std::string> GenerateRepoConfig(
      const std::vector<tools::ReposInfo>& repos) = 0;
  virtual tools::InstallRun InstallPackages(const std::vector<tools::ReposInfo>& repos,
                                            const std::vector<tools::PackagesInfo>& packages,
                                            std::string_view action, const std::string& repo_path,
                                            const std::vector<std::string>& exclude_names) = 0;
  // One line per installed package: name, version, release, arch, install time, epoch.
  virtual base::Result<std::string> ScanPackages() = 0;
};

// ToolsInterface on the host: the package driver, and rpm for the inventory.
class toolsWrapper : public ToolsInterface {
 public:
  explicit toolsWrapper(tools::PkgHost host) : host_(std::move(host)) {}

  base::Status DelFile(const std::string& path) override;
  base::Result<std::string> GenerateRepoConfig(const std::vector<tools::ReposInfo>& repos) override;
  tools::InstallRun InstallPackages(const std::vector<tools::ReposInfo>& repos,
                                    const std::vector<tools::PackagesInfo>& packages,
                                    std::string_view action, const std::string& repo_path,
                                    const std::vector<std::string>& exclude_names) override;
  base::Result<std::string> ScanPackages() override;

  const tools::PkgHost& host() const { return host_; }

 private:
  tools::PkgHost host_;
};

// The inventory command through `host`'s runner: its whole output, or the runner's error.
base::Result<std::string> ScanPackages(const tools::PkgHost& host);

// The line list an answer carries: the list itself, or one empty text when it is empty.
tools::Lines OrOneEmpty(const std::optional<tools::Lines>& lines);

// Runs one install.
class packageInstaller {
 public:
  packageInstaller(log::Logger logger, ToolsInterface& tools)
      : logger_(std::move(logger)), tools_(tools) {}

  tools::PatchInstallData Run(const std::vector<tools::ReposInfo>& repos,
                              const std::vector<tools::PackagesInfo>& packages,
                              const std::vector<std::string>& exclude_names);

 private:
  log::Logger logger_;
  ToolsInterface& tools_;
};

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{PATCHINSTALL, &New, ConflictRule::UnlessAlone()};

class PatchInstall : public EventHandler {
 public:
  explicit PatchInstall(const HandlerDeps& deps);

  // The message ID and the dependency-check flag are accepted and steer nothing.
  tools::PatchInstallData PackageInstall(const log::Logger& logger, const base::ContextPtr& ctx,
                                         const std::string& message_id,
                                         const std::vector<tools::ReposInfo>& repos,
                                         const std::vector<tools::PackagesInfo>& packages,
                                         bool check_deps,
                                         const std::vector<std::string>& exclude_names);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

// The driver's view of the host for one task of a package handler.
tools::PkgHost PkgHostFor(const HandlerDeps& deps, const log::Logger& logger,
                          const base::ContextPtr& ctx);

}  // namespace oska::event::patchinstall
