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

#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/role_launch.h"

namespace oska::event::os::osregister {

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

struct Request {
  std::string LogID;  // logId, passed to the installer

  static void Decode(FieldReader& body, Request& out) { body.Text("logId", out.LogID); }
};

// The installer's host: `server_ip` cut before its first colon.
std::string InstallerHost(std::string_view server_ip);

// sh <script> -t agt -w <host> -a true -i <client_ip> -n <logId>, each value one quoted word.
std::string InstallerCommand(const std::string& script, const std::string& host,
                             const std::string& client_ip, const std::string& log_id);

class OSRegister : public TaskHandler<Request> {
 public:
  explicit OSRegister(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  // Role launches still running.
  int PendingLaunches() const { return tasks_.Running(); }

 protected:
  // The answer's data is an ExecResult: of the clean-up on success, empty on a failure.
  Answer Run(const Task& task, Request& request) override;
  // A body that does not decode is logged; the registration runs with what decoded.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;

 private:
  tools::BackgroundTasks tasks_;
};

}  // namespace oska::event::os::osregister
