// The handler of SECURITYREINFORCESCAN tasks: checks the host against a hardening template
// sent by the server without changing anything. It prepares the template with the hardening
// command (download, checksum, import or reuse, selection), runs the command's scan, and
// answers the parsed summary with the command's full report.
//
// The handler keeps no per-task state; the conflict rule keeps every other kind of work but a
// system scan away while it holds the command's selection. It does not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "types/message.h"

namespace oska::event::securityreinforce::scan {

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SECURITYREINFORCESCAN, &New, ConflictRule::UnlessAlone()};

// The outcome of one scan: the answer's code and content, the parsed summary (null on failure)
// and the report.
struct ScanOutcome {
  std::int64_t code = 0;
  std::string content;
  types::Json scan_info;
  std::string report;
};

class SecurityReinforceScan : public EventHandler {
 public:
  explicit SecurityReinforceScan(const HandlerDeps& deps);

  // `server` is the configured server address; the template's URL names its own host.
  ScanOutcome SrScan(const base::ContextPtr& ctx, const log::Logger& logger,
                     const std::string& server, const std::string& url, const std::string& md5);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;
};

// The scan report's summary: the start and duration, the counts, and under "安全加固项" each
// hardening item with its status.
types::Json parseScanOutput(std::string_view output);

}  // namespace oska::event::securityreinforce::scan
