// The command line of oska-agent: the long-running `start` and the operator commands.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/options.h"
#include "log/logger.h"
#include "utils/aes_cipher.h"

namespace oska::control {
class ControlServer;
}  // namespace oska::control
namespace oska::pool {
class Distribute;
}  // namespace oska::pool
namespace oska::task {
class HeartBeat;
class ServiceWatchdog;
class VersionReport;
class IpCheck;
class Reminders;
}  // namespace oska::task

namespace oska::commands {

// Parses the command line and runs the chosen command; returns the process exit status.
// Without arguments the command is `start`.
int Execute(int argc, char** argv);

// The run loop of `start`: sets up logging, brings the agent up in the background and waits
// for a signal, a start-up failure or a new client_ip in the watched configuration file.
// Returns no error on a signal, the error "cfg change" on a new client_ip, and "start-up
// failed: <cause>" when start-up failed, so that the process exits non-zero for it.
// `cipher` is the payload cipher of the deployment (loaded by `start` before the run).
base::Status Run(const base::ContextPtr& signals_ctx, config::AgentOptions& options,
                 std::shared_ptr<const utils::AESCipher> cipher);

// The parts of a run that the status views read from the control socket's thread while runer
// is still bringing them up: empty until runer has made them.
class RunParts {
 public:
  void SetDispatcher(std::shared_ptr<pool::Distribute> dispatcher) {
    base::MutexLock lock(mu_);
    dispatcher_ = std::move(dispatcher);
  }
  std::shared_ptr<pool::Distribute> Dispatcher() const {
    base::MutexLock lock(mu_);
    return dispatcher_;
  }
  // The heartbeat is owned by RunState, which outlives the control socket.
  void SetHeartbeat(task::HeartBeat* heartbeat) {
    base::MutexLock lock(mu_);
    heartbeat_ = heartbeat;
  }
  task::HeartBeat* Heartbeat() const {
    base::MutexLock lock(mu_);
    return heartbeat_;
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<pool::Distribute> dispatcher_ GUARDED_BY(mu_);
  task::HeartBeat* heartbeat_ GUARDED_BY(mu_) = nullptr;
};

// What runer starts and Run keeps for the life of the run. Torn down in reverse order: the
// control socket, then the release watcher (which releases the dispatcher).
struct RunState {
  std::shared_ptr<const utils::AESCipher> cipher;
  std::shared_ptr<pool::Distribute> dispatcher;
  // What the control socket's views read; filled in as runer goes.
  std::shared_ptr<RunParts> parts = std::make_shared<RunParts>();
  std::unique_ptr<task::HeartBeat> heartbeat;
  std::unique_ptr<task::VersionReport> version_report;
  std::unique_ptr<task::Reminders> reminders;
  std::unique_ptr<task::IpCheck> ip_check;
  std::jthread release_watcher;
  // Last, so that it stops first: its status views read the parts above. Started before the
  // broker session, so that `status` answers (broker "connecting") while start-up waits.
  std::unique_ptr<control::ControlServer> control;
  // Owned by Run; null when no service manager watches the agent. runer hands it the
  // dispatcher's liveness once the consumers run.
  task::ServiceWatchdog* watchdog = nullptr;
};

// Brings the agent up under `run_ctx`, in the fixed start-up order; returns once everything
// is started.
base::Status runer(const base::ContextPtr& run_ctx, config::AgentOptions& options,
                   const log::Logger& logger, std::shared_ptr<const utils::AESCipher> cipher,
                   RunState& state);

// The `templete` command: writes the configuration template to ./agent.yaml, or to `path`.
base::Status templeteRun();
base::Status templeteRunWithPath(const std::string& path);

// Message-channel capacity of the dispatcher: an unbuffered hand-over when the process may
// use a single processor, one slot otherwise.
int MessageChannelCapacity();

}  // namespace oska::commands
