// Run: builds the broker session from the configuration, starts it and waits for its first
// connection.
//
// Ownership: the caller owns the returned session (and shares the router with it). The session
// stops when `ctx` ends or when Disconnect is called.
//
// Thread-safety: Run may be called from any thread; it blocks until the session is connected or
// `ctx` ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "config/options.h"
#include "log/logger.h"
#include "mqtt/backoff.h"
#include "mqtt/session.h"
#include "mqtt/topic_router.h"

namespace oska::mqtt {

// Decrypts `pass_word` of the configuration with the payload cipher.
using PasswordDecrypter = std::function<base::Result<std::string>(const std::string& encrypted)>;

struct RunOptions {
  // Needed only when both user_name and pass_word are configured.
  PasswordDecrypter decrypt_password;
  // The jitter of the reconnection delay; the process-wide cryptographic source when null.
  base::Random* random = nullptr;
  BackoffPolicy backoff;
  std::chrono::seconds connect_timeout{10};
  std::chrono::milliseconds subscribe_pause{300};
};

struct RunResult {
  std::shared_ptr<Session> session;
  std::shared_ptr<TopicRouter> router;
};

// The settings the session gets from the configuration (without decrypting the password).
SessionSettings SettingsFrom(const config::AgentConfig& config, const RunOptions& options);

// `config_path` names the configuration file the settings were read from (kept for the
// caller's log lines; the settings come from `config`).
base::Result<RunResult> Run(const base::ContextPtr& ctx, const std::string& config_path,
                            const config::AgentConfig& config, const log::Logger& logger,
                            const RunOptions& options = {});

}  // namespace oska::mqtt
