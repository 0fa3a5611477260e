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
#include <string>
#include <string_view>

#include "base/context.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/event/tools/role_launch.h"
#include "types/message.h"

namespace oska::event::os::osprocess {

inline constexpr std::int64_t kCodeFailed = 20001;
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

struct Payload {
  bool OnlyOff = false;  // onlyOff: skip the module, only stop the agent
};

struct Decoded {
  Payload body;
  std::optional<base::Error> error;
};
Decoded DecodePayload(std::string_view body);

// What SwitchOsAgent answers: the content text, the code and the ExecResult of the data.
struct OsAnswer {
  std::string content;
  std::int64_t code = 0;
  types::ExecResult data;
};

class OSSwitch : public EventHandler {
 public:
  explicit OSSwitch(const HandlerDeps& deps);

  OsAnswer SwitchOsAgent(const base::ContextPtr& ctx, const log::Logger& logger, bool only_off);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;

  // Role launches still running.
  int PendingLaunches() const { return tasks_.Running(); }

 private:
  tools::BackgroundTasks tasks_;
};

}  // namespace oska::event::os::osprocess
