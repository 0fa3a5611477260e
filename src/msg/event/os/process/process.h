// The handler of OSSWITCH tasks: hands the host over to the already installed OS-upgrade module.
// It makes sure the module's service runs (starting it when it does not) and then has the
// ostoolsSwitch child role stop this agent 15 seconds after the answer; with onlyOff it only
// stops the agent. When the module cannot be brought up the agent keeps running.
//
// Thread-safety: an OSSwitch keeps no per-task state and may be used from any thread. It owns
// the thread of the role launch and joins it when it goes. It does not own its Pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/role_launch.h"

namespace oska::event::os::osprocess {

inline constexpr std::int64_t kServiceTimeout = 7200;  // seconds
// How long a freshly started module is given before it is checked again.
inline constexpr std::chrono::seconds kSettle{30};

inline constexpr std::string_view kServiceCheck =
    "systemctl is-active --quiet Strandway-agent && echo 'yes'";
inline constexpr std::string_view kCheckedStart =
    "systemctl restart --quiet Strandway-agent && echo 'yes'";
inline constexpr std::string_view kPlainStart = "systemctl restart --quiet Strandway-agent";

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{OSSWITCH, &New, ConflictRule::UnlessAlone()};

struct Request {
  bool OnlyOff = false;  // onlyOff: skip the module, only stop the agent

  static void Decode(FieldReader& body, Request& out) { body.Bool("onlyOff", out.OnlyOff); }
};

class OSSwitch : public TaskHandler<Request> {
 public:
  explicit OSSwitch(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  // Role launches still running.
  int PendingLaunches() const { return tasks_.Running(); }

 protected:
  // The answer's data is the ExecResult of the last module check, also on a failure.
  Answer Run(const Task& task, Request& request) override;
  // A body that does not decode is logged; the switch runs with what decoded.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;

 private:
  tools::BackgroundTasks tasks_;
};

}  // namespace oska::event::os::osprocess
