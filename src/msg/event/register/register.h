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
#include "msg/event/task_handler.h"
#include "msg/event/tools/configuration/catalogue.h"

namespace oska::event::sysregister {

inline constexpr std::int64_t kScanSeconds = 30;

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

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{REGISTER, &New, ConflictRule::Never()};

class Register : public TaskHandler<NoRequest> {
 public:
  explicit Register(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  Answer Run(const Task& task, NoRequest& request) override;
  // The body is not read, so nothing in it is a problem.
  std::optional<Answer> BadBody(const Task&, const base::Error&) override { return std::nullopt; }

 private:
  // The command that prints host file `absolute` on this host root.
  std::string CatCommand(std::string_view absolute) const;
};

}  // namespace oska::event::sysregister
