// The handler of PATCHUPDATE tasks: updates packages that are already installed, from the
// repositories a task names. rpm is asked first which of the named packages are installed;
// the others are answered as ignored, and when none is installed nothing is run.
//
// The update is the package driver's install step with the action "update", behind
// tools::PackageTools; the body, the answer's data and the inventory are the patch install's
// too. A PatchUpdate keeps no per-task state; safe from any thread. It does
// not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/package/package_task.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_records.h"

namespace oska::event::patchupdate {

inline constexpr std::int64_t kCodeNoneInstalled = 20500;
inline constexpr std::int64_t kQuerySeconds = 20;
inline constexpr std::string_view kNoneInstalledText =
    "因待升级的软件包均未安装，升级操作被忽略。忽略的软件包：{}";
inline constexpr std::string_view kIgnoredNoteText = "；因未安装而忽略升级的软件包：{}\n";

// True for a name rpm may be asked about: letters, digits and "._+-", not starting with "-".
// Any other name cannot be an installed package, and is never put on a command line.
bool PlainPackageName(std::string_view name);

// Whether rpm knows `name` as installed ("rpm -q -- '<name>'"). An error only when the query
// could not be run or did not end ("<runner's error> : <output>").
base::Result<bool> filterInstalledPkg(const tools::PkgHost& host, const std::string& name);

struct FilteredPackages {
  std::vector<tools::PackagesInfo> installed;
  std::vector<std::string> ignored;  // "name-version-release-arch" of the others
};
// Walks the packages in order; the first error ends the walk and comes back beside what was
// found so far.
struct FilterOutcome {
  FilteredPackages found;
  std::optional<base::Error> error;
};
FilterOutcome filterInstalledPkgs(const tools::PkgHost& host,
                                  const std::vector<tools::PackagesInfo>& packages);

// The ignored texts that the summary does not mention anywhere.
std::vector<std::string> filterUnprocessedPackages(const std::vector<std::string>& ignored,
                                                   std::string_view summary);

tools::PatchInstallData handleNoPackagesToUpdate(const std::vector<std::string>& ignored);
tools::PatchInstallData handleSuccessfulUpdate(const tools::InstallData& run,
                                               const std::vector<std::string>& ignored,
                                               std::string scan);
tools::PatchInstallData handleFailedUpdate(const tools::InstallData& run,
                                           const std::vector<std::string>& ignored,
                                           std::string scan);

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{PATCHUPDATE, &New, ConflictRule::UnlessAlone()};

class PatchUpdate : public TaskHandler<tools::PatchInstallInfo> {
 public:
  explicit PatchUpdate(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  // One update; `tools` does the host work, `host` answers the installed test. The message ID
  // and the dependency-check flag are accepted and steer nothing.
  static tools::PatchInstallData PackageUpdate(const log::Logger& logger,
                                               tools::PackageTools& tools,
                                               const tools::PkgHost& host,
                                               const std::vector<tools::ReposInfo>& repos,
                                               const std::vector<tools::PackagesInfo>& packages,
                                               const std::vector<std::string>& exclude_names);

 protected:
  Answer Run(const Task& task, tools::PatchInstallInfo& info) override;
  // A body that does not decode still runs with what it gave.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::patchupdate
