// The handler of PATCHINSTALL tasks: installs the packages a task names from the repositories it
// names, and answers what the run installed, the transaction that did it and the host's package
// inventory afterwards.
//
// The install is the package driver's (tools/package/pkg_driver.h); this handler adds the
// inventory before and after, the repository file's removal on every path once it exists, and
// the mapping of the driver's outcome to the answer's code (20501 plus the driver's code).
//
// The host work sits behind tools::PackageTools, so that the order of the steps can be tested
// without a host. A PatchInstall keeps no per-task state; safe from any thread. It does not own
// its Pool.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/package/package_task.h"
#include "msg/event/tools/package/pkg_records.h"

namespace oska::event::patchinstall {

// Runs one install.
class packageInstaller {
 public:
  packageInstaller(log::Logger logger, tools::PackageTools& tools)
      : logger_(std::move(logger)), tools_(tools) {}

  tools::PatchInstallData Run(const std::vector<tools::ReposInfo>& repos,
                              const std::vector<tools::PackagesInfo>& packages,
                              const std::vector<std::string>& exclude_names);

 private:
  log::Logger logger_;
  tools::PackageTools& tools_;
};

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{PATCHINSTALL, &New, ConflictRule::UnlessAlone()};

// The message ID and the dependency-check flag of the body are accepted and steer nothing.
class PatchInstall : public TaskHandler<tools::PatchInstallInfo> {
 public:
  explicit PatchInstall(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, tools::PatchInstallInfo& info) override;
  // A body that does not decode still runs with what it gave: the answer says what happened.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::patchinstall
