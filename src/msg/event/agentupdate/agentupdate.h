// The handler of AGENTUPDATE tasks: replaces the agent's own RPM package with the latest one
// the management server offers for this host's release and architecture, in two passes around
// a restart.
//
// First pass: download the package into bk/ over the agent's verified HTTPS client, check it
// with rpm, compare versions, record the pending update in var/log/agentUpdate.json and start
// the agentUpdate child role, which installs the package and restarts the service. The restart
// ends this process, so the first pass normally answers nothing; the dispatcher runs the
// stored message again after the restart, and the second pass finds the state file for the
// same message and answers success or failure. Should no restart come within 300 s, the first
// pass looks at the installed version itself and answers from it.
//
// Ownership: the handler owns the threads that wait for launched roles and joins them when it
// goes. Thread-safety: Run may run on several workers at once (the conflict rule keeps two
// updates apart in practice).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/role_launch.h"
#include "msg/event/tools/update_info/update_info.h"
#include "types/message.h"

namespace oska::event::agentupdate {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr std::array<std::int64_t, 3> kBlockers = {PATCHINSTALL, SCRIPT, AGENTUNINSTALL};
inline constexpr HandlerRow kHandlerRow{AGENTUPDATE, &New, ConflictRule::WhileAnyOf(kBlockers)};

inline constexpr std::string_view kStateFile = "var/log/agentUpdate.json";
using tools::kUpdateInfoFile;
inline constexpr std::string_view kPackageDir = "bk";
inline constexpr std::string_view kAgentPackage = "oska-agent";
inline constexpr std::int64_t kCodeBadBody = 20401;
inline constexpr std::int64_t kCodeFailure = 20402;
inline constexpr std::int64_t kRpmTimeout = 30;  // seconds

// The state file and the update information file (tools/update_info).
using tools::agentUpdateInfo;
using tools::V2InfoUpdate;

struct Request {
  std::string PreScripts;   // preScrips
  std::string PostScripts;  // postScripts, kept in the state file for the version report

  static void Decode(FieldReader& body, Request& out) {
    body.Text("preScrips", out.PreScripts);
    body.Text("postScripts", out.PostScripts);
  }
};

// What agentUpdate answers.
struct UpdateAnswer {
  std::string content;
  std::int64_t code = 0;
  std::string upgradedVersion;
  std::string installedAt;
};

// Whether an update of a message is pending, and the version before it.
struct PendingUpdate {
  bool pending = false;
  std::string before;
};

class AgentUpdate : public TaskHandler<Request> {
 public:
  explicit AgentUpdate(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  // The answer; an error only when `ctx` ended first (the restart came), which leaves the
  // message without an answer for the pass after the restart.
  base::Result<UpdateAnswer> agentUpdate(const base::ContextPtr& ctx, const log::Logger& logger,
                                         const std::string& pre_scripts,
                                         const std::string& post_scripts,
                                         const std::string& agent_version,
                                         const std::string& server_ip, const std::string& msg_id);

  base::Result<PendingUpdate> checkUpdate(const log::Logger& logger, const std::string& msg_id);
  base::Status writeJSON(const std::filesystem::path& path, const agentUpdateInfo& info);

  base::Result<std::string> GetPackageRelease();
  base::Result<std::string> GetInstalledVersion(const base::ContextPtr& ctx,
                                                const std::string& name);
  base::Result<std::string> GetPackageVersion(const base::ContextPtr& ctx,
                                              const std::filesystem::path& file);

  // The answer's data is {upgradedVersion, installedAt}, also on a failure.
  Answer Run(const Task& task, Request& request) override;
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;

 private:
  void StartRole(const std::string& package, const log::Logger& logger);

  tools::BackgroundTasks launches_;
};

// The package tag of a release text: vx7, vx8, tq11, tq10, or the CentOS / Red Hat text itself.
std::string PackageReleaseTag(std::string_view release);

// "version-release-architecture" from `rpm -qi` output; empty when one of them is missing.
std::string parseVersion(std::string_view text);

// -1, 0 or 1 for two "version-release[-arch]" texts by major, minor, patch and the release
// number; an error for a text without release or a part that is not a decimal integer.
base::Result<int> compareVersion(std::string_view a, std::string_view b);

using tools::CheckAgentUpdate;

}  // namespace oska::event::agentupdate
