// The handler of MONITORSCRIPT tasks: runs a short bash script the server collects monitoring
// data with, as the agent (root), in the agent's working directory, with a time limit of
// `timeout` seconds (300 when the task gives none), and answers its output.
//
// The script is written to a fresh owner-only file in the agent's private script directory and
// removed whatever way the run ends; it runs through the command runner it is given.
//
// A MonitorScript keeps no per-task state; safe from any thread. It does not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "msg/event/handler.h"
#include "msg/event/script/body.h"
#include "process/cmd_runner.h"

namespace oska::event::monitor {

inline constexpr std::int64_t kDefaultTimeoutSeconds = 300;

struct monitorScript {
  std::string Script;           // script: standard Base64
  std::int64_t ScriptTime = 0;  // timeout, seconds; 0: 300
};

struct Decoded {
  monitorScript body;
  std::optional<base::Error> error;
};
Decoded DecodeMonitorScript(std::string_view body);

class MonitorScript : public EventHandler {
 public:
  // A null `runner` means the process-wide one, looked up on every run.
  MonitorScript(types::IEventPool* pool, log::Logger agent_log,
                std::shared_ptr<process::CmdRunner> runner = nullptr);

  script::ScriptOutcome MonitorExec(const log::Logger& logger, const std::string& script,
                                    std::int64_t timeout);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;

 private:
  std::shared_ptr<process::CmdRunner> runner_;
};

std::shared_ptr<IEventHandler> New(types::IEventPool* pool, const log::Logger& agent_log);

}  // namespace oska::event::monitor
