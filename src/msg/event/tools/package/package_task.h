// What the package tasks (install, update, roll back, CVE repair) share around the driver: the
// driver's view of the host for one task, the host's package inventory, the shared failure code
// and the install steps behind an interface, so that a handler's order of steps can be tested
// without a host.
//
// Thread-safety: no shared state; a HostPackageTools belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/handler.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_records.h"
#include "types/message.h"

namespace oska::event::tools {

// A package task that failed; the driver's own codes are answered added to it.
inline constexpr std::int64_t kPkgTaskCodeBase = 20501;
inline constexpr std::string_view kRepoConfigFailedText = "生成软件仓库配置异常";
inline constexpr std::string_view kScanCommand =
    "LANG=en_US.UTF-8 rpm -qa --qf '%{name} %{version} %{release} %{arch} %{installtime} "
    "%{epoch}\\n'";
inline constexpr std::int64_t kScanSeconds = 120;

// The driver's view of the host for one task of a package handler: the handler's runner, the
// task's context and logger, the host root.
PkgHost PkgHostFor(const HandlerDeps& deps, const log::Logger& logger, const base::ContextPtr& ctx);

// The inventory command through `host`'s runner: its whole output, or the runner's error.
base::Result<std::string> ScanPackages(const PkgHost& host);

// The line list an answer carries: the list itself, or one empty text when it is empty.
Lines OrOneEmpty(const std::optional<Lines>& lines);

// The answer's data of the install and update tasks.
types::Json InstallScanJson(const PatchInstallData& d);

// The host steps of an install or update.
class PackageTools {
 public:
  virtual ~PackageTools() = default;
  virtual base::Status DelFile(const std::string& path) = 0;
  virtual base::Result<std::string> GenerateRepoConfig(const std::vector<ReposInfo>& repos) = 0;
  virtual InstallRun InstallPackages(const std::vector<ReposInfo>& repos,
                                     const std::vector<PackagesInfo>& packages,
                                     std::string_view action, const std::string& repo_path,
                                     const std::vector<std::string>& exclude_names) = 0;
  // One line per installed package: name, version, release, arch, install time, epoch.
  virtual base::Result<std::string> ScanPackages() = 0;
};

// PackageTools on the host: the package driver, and rpm for the inventory.
class HostPackageTools : public PackageTools {
 public:
  explicit HostPackageTools(PkgHost host) : host_(std::move(host)) {}

  base::Status DelFile(const std::string& path) override;
  base::Result<std::string> GenerateRepoConfig(const std::vector<ReposInfo>& repos) override;
  InstallRun InstallPackages(const std::vector<ReposInfo>& repos,
                             const std::vector<PackagesInfo>& packages, std::string_view action,
                             const std::string& repo_path,
                             const std::vector<std::string>& exclude_names) override;
  base::Result<std::string> ScanPackages() override;

  const PkgHost& host() const { return host_; }

 private:
  PkgHost host_;
};

}  // namespace oska::event::tools
