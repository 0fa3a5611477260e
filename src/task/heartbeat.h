// The heartbeat: once a minute the agent tells the management server over HTTPS that it is
// alive, which version it runs, under which address it sees itself and which task it is working
// on. The answer may order a restart, which runs as the agentRestart child-process role.
//
// Ownership: RegisterHeartBeatMust returns the HeartBeat that owns the beat thread and the
// restart threads; the caller keeps it for the life of the run. Destroying it (or Stop) ends the
// beats after a beat in progress and waits for restarts in flight. The configuration is shared
// with the rest of the agent and read anew at every beat; the dispatcher and the clock must
// outlive the HeartBeat.
//
// Thread-safety: beats run one at a time on the beat thread; Stop and Beat may be called from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/timer.h"
#include "config/options.h"
#include "log/logger.h"
#include "net/https_client.h"
#include "net/tls_service.h"
#include "types/pool.h"

namespace oska::task {

inline constexpr std::string_view kHeartBeatURL = "https://{}/api/hosts/heartbeat";
inline constexpr int kHeartBeatAttempts = 3;

// The TLS side of a beat: the transport of the request, and the probe and rebuild after a beat
// whose attempts all failed.
class HeartBeatTls {
 public:
  virtual ~HeartBeatTls() = default;
  virtual std::shared_ptr<net::HttpTransport> Transport() = 0;
  virtual base::Status Validate(std::string_view address) = 0;
  virtual base::Status Rebuild() = 0;
};

// `service` as the heartbeat's TLS side; the service must outlive the result.
std::shared_ptr<HeartBeatTls> ServiceTls(net::TLSService& service);

// What a heartbeat touches besides the server.
struct HeartBeatEnv {
  base::Clock* clock = &base::SystemClock();  // start delay, interval, back-off
  base::Random* random = &base::CryptoRandom();
  std::shared_ptr<HeartBeatTls> tls;  // the process-wide TLS service when null
  // Starts the restart and waits for it; launches the agentRestart role when empty.
  std::function<void()> restart;
};

// One beat with up to three attempts. Calls `on_reboot` when the server orders a restart.
void heartBeat(const config::AgentConfig& cfg, types::IPool& pool, const log::Logger& logger,
               const HeartBeatEnv& env, const std::function<void()>& on_reboot);

class HeartBeat {
 public:
  HeartBeat(std::shared_ptr<const config::AgentConfig> cfg, types::IPool& pool, log::Logger logger,
            HeartBeatEnv env);
  HeartBeat(const HeartBeat&) = delete;
  HeartBeat& operator=(const HeartBeat&) = delete;
  ~HeartBeat();

  // Starts the beats: the first after `first_delay`, then 60 s after each one ended, until
  // `stop` is done.
  void Start(const base::ContextPtr& stop, std::chrono::nanoseconds first_delay);
  // One beat now, on the calling thread.
  void Beat();
  // Ends the beats and waits for restarts in flight.
  void Stop();

  // How the last beat ended: when, and the error of its attempts when all of them failed.
  struct BeatOutcome {
    base::WallTime at;
    bool ok = false;
    std::string error;
  };
  // Nothing before the first beat has ended.
  std::optional<BeatOutcome> LastBeat() const;

 private:
  struct Restart {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void StartRestart();

  const std::shared_ptr<const config::AgentConfig> cfg_;
  types::IPool& pool_;
  const log::Logger logger_;
  HeartBeatEnv env_;
  std::unique_ptr<base::PeriodicRunner> runner_;
  base::Mutex restarts_mu_;
  std::vector<Restart> restarts_ GUARDED_BY(restarts_mu_);
  mutable base::Mutex last_mu_;
  std::optional<BeatOutcome> last_ GUARDED_BY(last_mu_);
};

// Arranges the beats and returns at once: the first 60 + r s from now (r drawn below 60 from
// the random source), then every 60 s after the previous beat ended, until `stop` is done.
std::unique_ptr<HeartBeat> RegisterHeartBeatMust(std::shared_ptr<const config::AgentConfig> cfg,
                                                 types::IPool& pool, const log::Logger& logger,
                                                 const base::ContextPtr& stop,
                                                 HeartBeatEnv env = {});

}  // namespace oska::task
