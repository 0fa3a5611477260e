// The handler of OSREGISTER tasks: hands the host over to the OS-upgrade module. It downloads the
// module's installer script and installation image from the management server, runs the
// installer, checks that the module's service is active, empties the agent's download directory
// and has the ostoolsSwitch child role stop this agent 15 seconds after the answer.
//
// The installer and the image are fetched over HTTPS from the configured server, whose
// certificate is verified against the agent's trust store; the server sends nothing else to
// check them by. Every value on the installer's command line is one quoted shell word.
//
// Thread-safety: an OSRegister keeps no per-task state and may be used from any thread. It owns
// the thread of the role launch and joins it when it goes. It does not own its Pool.
#pragma once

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

namespace oska::event::os::osregister {

inline constexpr std::int64_t kCodeFailed = 20001;
inline constexpr std::int64_t kCodeArch = 20402;
inline constexpr std::int64_t kCodeDownload = 20501;

inline constexpr std::int64_t kInstallTimeout = 7200;  // seconds, also of the service check
inline constexpr std::int64_t kCleanTimeout = 300;

inline constexpr std::string_view kScriptPath =
    "/api/oska-os-upgrade/host/downloadInstallScriptFile";
inline constexpr std::string_view kImagePath = "/api/oska-os-upgrade/host/downloadInstallFile/{}";
inline constexpr std::string_view kServiceCheck =
    "systemctl is-active --quiet  Strandway-agent && echo 'yes'";

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{OSREGISTER, &New, ConflictRule::UnlessAlone()};

struct Payload {
  std::string LogID;  // logId, passed to the installer
};

struct Decoded {
  Payload body;
  std::optional<base::Error> error;
};
Decoded DecodePayload(std::string_view body);

// What GetOsISO answers: the content text, the code and the ExecResult of the data.
struct OsAnswer {
  std::string content;
  std::int64_t code = 0;
  types::ExecResult data;
};

// The installer's host: `server_ip` cut before its first colon.
std::string InstallerHost(std::string_view server_ip);

// sh <script> -t agt -w <host> -a true -i <client_ip> -n <logId>, each value one quoted word.
std::string InstallerCommand(const std::string& script, const std::string& host,
                             const std::string& client_ip, const std::string& log_id);

class OSRegister : public EventHandler {
 public:
  explicit OSRegister(const HandlerDeps& deps);

  OsAnswer GetOsISO(const base::ContextPtr& ctx, const log::Logger& logger,
                    const std::string& server_ip, const std::string& client_ip,
                    const std::string& agent_uuid, const std::string& log_id);

  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) override;

  // Role launches still running.
  int PendingLaunches() const { return tasks_.Running(); }

 private:
  tools::BackgroundTasks tasks_;
};

}  // namespace oska::event::os::osregister
