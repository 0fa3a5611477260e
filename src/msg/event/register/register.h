// The handler of REGISTER tasks (the system scan): answers the server's request for a full
// description of the host, the configuration catalogue with the kernel parameters, the
// installed packages, the release text, the physical network interfaces, the CPU count, the
// host name and the kernel release. It changes nothing on the host and never waits for other
// work; only a second scan waits for the first.
//
// The first failing step ends the scan: a failed catalogue read answers 20001 with the reads'
// failures, a command that ran out of time 20002, any other failure 20001 with its text; the
// data is then the empty SystemData.
//
// Keeps no per-task state; safe from any thread. It does not own its Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/event/tools/config_catalogue.h"

namespace oska::event::sysregister {

inline constexpr std::int64_t kScanSeconds = 30;
inline constexpr std::int64_t kCodeFailed = 20001;
inline constexpr std::int64_t kCodeTimeout = 20002;

// One command's output as the server takes it.
struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  std::int64_t ReturnCode = 0;
};
using Packages = CommandOutput;
using SystemInfo = CommandOutput;

struct BaseInfoCPU {
  std::int64_t Num = 0;
};
struct BaseHostName {
  std::string Name;
};
struct BaseInfo {
  BaseInfoCPU CPU;
  BaseHostName HostName;
  std::string KernelRelease;
};

struct SystemData {
  tools::SystemConfig Config;
  CommandOutput Packages;
  CommandOutput SystemInfo;
  std::vector<tools::NetInterface> NetInterface;
  struct BaseInfo BaseInfo;
};
void to_json(nlohmann::ordered_json& j, const CommandOutput& c);
void to_json(nlohmann::ordered_json& j, const SystemData& d);

// The outcome of one scan.
struct ScanOutcome {
  std::string content;
  std::int64_t code = 0;
  SystemData data;
};

// Records `error` in `out` (20002 for a time-out, 20001 otherwise, its text as content); false
// when there is none.
bool handleErrors(const std::optional<base::Error>& error, ScanOutcome& out);

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{REGISTER, &New, ConflictRule::Never()};

class Register : public EventHandler {
 public:
  explicit Register(const HandlerDeps& deps);

  ScanOutcome SystemScan(const base::ContextPtr& ctx, const log::Logger& logger);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;

 private:
  ScanOutcome systemScan(const base::ContextPtr& ctx, const log::Logger& logger);
  // The command that prints host file `absolute` on this host root.
  std::string CatCommand(std::string_view absolute) const;
};

}  // namespace oska::event::sysregister
