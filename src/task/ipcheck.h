// The client address check: every two minutes the agent finds out which of its own addresses
// reach the server and, when the configured client_ip is not among them, switches to the first
// of them in text order, in the running configuration and in agent.yaml.
//
// The probe pings the server from every address of the interfaces the default routes use,
// and gets 5 s in all: a slower probe yields nothing and changes nothing.
//
// The rewrite changes base.client_ip of the file as it is now and nothing else: keys the file
// does not hold are not added, edits not yet in force are kept, and no value that came from an
// environment override is written into it. The file is replaced atomically (a temporary file
// beside it, renamed over it) with mode 0600, so that a crash never leaves a torn
// configuration; since the rewrite loses the file's comments, the file as it was is kept
// beside it first as agent.yaml.<YYYYMMDDhhmmss> (local time, 0600). The watch sees the
// replacement, and the run loop keeps running because the running client_ip already equals
// the new one.
//
// A client_ip set through the environment is the administrator's choice: it is left as it is
// (a rewrite of the file could not change what the agent reads, and the run loop would see a
// change at every check).
//
// Ownership: RegisterIpCheckMust returns the IpCheck that owns the check thread; the caller
// keeps it for the life of the run. Destroying it (or Stop) ends the checks after a check in
// progress. The options, the clock and the runner must outlive it.
// Thread-safety: checks run one at a time on the check thread; client_ip is written under the
// configuration's lock (config::StoreClientIP), so readers on other threads see the old or the
// new address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "base/timer.h"
#include "config/loader.h"
#include "config/options.h"
#include "log/logger.h"
#include "types/pool.h"
#include "utils/command_runner.h"

namespace oska::task {

inline constexpr std::int64_t kProbeSeconds = 5;
inline constexpr std::chrono::seconds kIpCheckInterval{120};

struct IpCheckEnv {
  base::Clock* clock = &base::SystemClock();
  base::Random* random = &base::CryptoRandom();
  std::shared_ptr<utils::CommandRunner> runner;  // the system runner when null
  config::EnvLookup env = config::ProcessEnv;    // where environment overrides come from
};

// What one check did.
enum class IpCheckOutcome {
  kNotChecked,   // the configuration is incomplete
  kUnchanged,    // client_ip still reaches the server, or nothing does
  kPinned,       // client_ip no longer reaches the server but is set through the environment
  kChanged,      // client_ip changed in memory and in the file
  kWriteFailed,  // client_ip changed in memory; the file could not be rewritten
};

// The copy of the configuration file kept before a rewrite at `now`: "<path>.<YYYYMMDDhhmmss>".
std::string BackupPath(const std::string& path, base::WallTime now);

// Sets base.client_ip of the file at `path` to `ip`, changing nothing else in it, after keeping
// the file as it was at BackupPath (an existing backup of the same second is kept). The path of
// the backup goes to `backup`.
base::Status RewriteClientIP(const std::string& path, const std::string& ip, base::WallTime now,
                             std::string* backup = nullptr);

// The probe script for the server host `server_host` (no port): prints the reachable
// addresses joined by commas.
std::string ProbeScript(std::string_view server_host);

struct ReachableIPs {
  std::vector<std::string> ips;  // valid addresses, in ascending text order
  bool found = false;            // client_ip is one of them
};

// Runs the probe for `server_ip` (a port is dropped) under `ctx`.
ReachableIPs getip(const log::Logger& logger, utils::CommandRunner& runner,
                   const base::ContextPtr& ctx, const std::string& server_ip,
                   const std::string& client_ip);

// One check of the running configuration in `options`.
IpCheckOutcome ipCheck(config::AgentOptions& options, types::IPool* pool, const log::Logger& logger,
                       utils::CommandRunner& runner, const base::ContextPtr& ctx,
                       const IpCheckEnv& env = {});

class IpCheck {
 public:
  IpCheck(config::AgentOptions& options, types::IPool* pool, log::Logger logger, IpCheckEnv env);
  IpCheck(const IpCheck&) = delete;
  IpCheck& operator=(const IpCheck&) = delete;
  ~IpCheck();

  // The first check after `first_delay`, then 120 s after each one ended, until `stop` is done.
  void Start(const base::ContextPtr& stop, std::chrono::nanoseconds first_delay);
  void Stop();

 private:
  config::AgentOptions& options_;
  types::IPool* const pool_;
  const log::Logger logger_;
  IpCheckEnv env_;
  base::ContextPtr stop_;
  bool pinned_reported_ = false;  // touched by the check thread only
  std::unique_ptr<base::PeriodicRunner> runner_;
};

// Arranges the checks and returns at once: the first 60 + r s from now (r drawn below 60; 61 s
// when drawing fails), then every 120 s after the previous check ended, until `stop` is done.
std::unique_ptr<IpCheck> RegisterIpCheckMust(config::AgentOptions& options, types::IPool* pool,
                                             const log::Logger& logger,
                                             const base::ContextPtr& stop, IpCheckEnv env = {});

}  // namespace oska::task
