// The handler of AGENTUNINSTALL tasks: removes the agent from the host on the server's order. It
// answers at once and leaves the removal to the agentUninstall child role, started 5 seconds
// later on a thread of its own so that the answer can still be published (at once when the agent
// stops meanwhile: the role outlives the agent's stop); the role runs the
// monitoring plug-in's removal script (when asked) and the agent's uninstall script.
//
// The task's own record is dropped from cache and store before the answer, so that the order is
// never taken up again after the agent is gone or restarted.
//
// Thread-safety: an AgentUninstall keeps no per-task state and may be used from any thread. It
// owns the threads of the delayed launches and joins them when it goes. It does not own its Pool.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/role_launch.h"

namespace oska::event::agentuninstall {

inline constexpr std::int64_t kCodeMalformed = 20402;
inline constexpr std::chrono::seconds kLaunchDelay{5};

// The agent's uninstall waits only for what it would cut short: a patch install, a script or
// the agent's own update.
inline constexpr std::array<std::int64_t, 3> kBlockers = {PATCHINSTALL, SCRIPT, AGENTUPDATE};

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{AGENTUNINSTALL, &New, ConflictRule::WhileAnyOf(kBlockers)};

struct Request {
  std::string UninstallMonitor;  // uninstallMonitor: "1" removes the monitoring plug-in too

  static void Decode(FieldReader& body, Request& out) {
    body.Text("uninstallMonitor", out.UninstallMonitor);
  }
};

class AgentUninstall : public TaskHandler<Request> {
 public:
  explicit AgentUninstall(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  // Launches still waiting or running.
  int PendingLaunches() const { return tasks_.Running(); }

 protected:
  Answer Run(const Task& task, Request& request) override;
  // A body that does not decode starts nothing.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;

 private:
  // Starts the delayed launch of the role on a thread of its own and returns at once. The end
  // of `ctx` (shutdown) during the delay launches the role at once.
  void StartLaunch(const base::ContextPtr& ctx, const std::string& uninstall_monitor,
                   const log::Logger& logger);

  tools::BackgroundTasks tasks_;
};

}  // namespace oska::event::agentuninstall
