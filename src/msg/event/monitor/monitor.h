// The handler of MONITORSCRIPT tasks: runs a short bash script the server collects monitoring
// data with, as the agent (root), in the agent's working directory, with a time limit of
// `timeout` seconds (300 when the task gives none), and answers its output.
//
// The script is written to a fresh owner-only file in the agent's private script directory and
// removed whatever way the run ends; it runs through the command runner of its HandlerDeps, and
// a shutdown of the dispatcher ends it as its time limit does.
//
// A MonitorScript keeps no per-task state; safe from any thread. It does not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/script/script_run.h"

namespace oska::event::monitor {

inline constexpr std::int64_t kDefaultTimeoutSeconds = 300;

struct monitorScript {
  std::string Script;           // script: standard Base64
  std::int64_t ScriptTime = 0;  // timeout, seconds; 0: 300

  static void Decode(FieldReader& body, monitorScript& out);
};

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{MONITORSCRIPT, &New, ConflictRule::UnlessAlone()};

class MonitorScript : public TaskHandler<monitorScript> {
 public:
  explicit MonitorScript(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  tools::ScriptOutcome MonitorExec(const log::Logger& logger, const base::ContextPtr& ctx,
                                   const std::string& script, std::int64_t timeout);

 protected:
  Answer Run(const Task& task, monitorScript& m) override;
  // A body that does not decode runs with what it gave; the problem is logged at debug level.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::monitor
