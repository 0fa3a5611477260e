// The agent version report: shortly after start-up the agent reads the update information file
// once (CheckAgentUpdate, which deletes it) and, when it names an update message, reports the
// update's outcome to the server as that message's result: one retained, unsharded publication
// on the return topic.
//
// Ownership: RegisterCheckUpgradeMust returns the VersionReport that owns the report's thread;
// the caller keeps it for the life of the run. Destroying it (or Stop) ends a wait in progress
// and joins the thread. The configuration, the dispatcher, the clock and the cipher must
// outlive it.
//
// Thread-safety: the report runs on its own thread; Stop may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "config/options.h"
#include "log/logger.h"
#include "msg/event/tools/update_info/update_info.h"
#include "types/pool.h"
#include "utils/aes_cipher.h"

namespace oska::task {

inline constexpr std::string_view kUpgradeTag = "agentUpdate";

using UpdateInfoReader = std::function<base::Result<event::tools::V2InfoUpdate>()>;

struct VersionReportEnv {
  base::Clock* clock = &base::SystemClock();
  base::Random* random = &base::CryptoRandom();
  // The payload cipher; needed when cipher_enable is on.
  const utils::AESCipher* cipher = nullptr;
  // CheckAgentUpdate under the current install root when empty.
  UpdateInfoReader reader;
};

// One attempt: true when the polling is over (reported, nothing to report, or a failure that
// was logged), an error when the publication failed.
base::Result<bool> checkUpgradeWithDeps(const base::ContextPtr& ctx,
                                        const config::AgentOptions& options, types::IPool& pool,
                                        const log::Logger& logger, const UpdateInfoReader& reader,
                                        const utils::AESCipher* cipher);

class VersionReport {
 public:
  VersionReport(const config::AgentOptions& options, types::IPool& pool, log::Logger logger,
                VersionReportEnv env);
  VersionReport(const VersionReport&) = delete;
  VersionReport& operator=(const VersionReport&) = delete;
  ~VersionReport();

  // Starts the report: the first check 10 s after `delay`, then every 10 s until one is done,
  // fails, or `stop` ends.
  void Start(const base::ContextPtr& stop, std::chrono::nanoseconds delay);
  void Stop();

 private:
  const config::AgentOptions& options_;
  types::IPool& pool_;
  const log::Logger logger_;
  VersionReportEnv env_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Arranges the report (6 + r s from now, r drawn below 6) and returns at once.
std::unique_ptr<VersionReport> RegisterCheckUpgradeMust(const config::AgentOptions& options,
                                                        types::IPool& pool,
                                                        const log::Logger& logger,
                                                        const base::ContextPtr& startup_ctx,
                                                        VersionReportEnv env = {});

}  // namespace oska::task
