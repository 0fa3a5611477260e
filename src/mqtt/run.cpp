/*
 * Builds session settings from the agent configuration and run options, then connects. Run
 * composes the broker URL from the configured transport, host and port, and parses it. It decrypts
 * the password when a user name applies and chooses a WebSocket proxy from all_proxy and no_proxy.
 * It then installs the client-library log and starts a Session sharing a new TopicRouter. Session
 * and router are returned only after AwaitConnection succeeds.
 */
#include "mqtt/run.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "mqtt/client_id.h"
#include "mqtt/client_log.h"

namespace oska::mqtt {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// True when `host` is excluded from proxying by `no_proxy` (comma-separated names; a leading
// dot or "*." matches subdomains; "*" matches everything).
bool NoProxy(const std::string& host, const std::string& no_proxy) {
  std::string::size_type start = 0;
  // The condition uses <= so that a trailing empty entry is still visited; start passes the size
  // after the last entry and ends the loop.
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = no_proxy.substr(start, comma - start);
    start = comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "*.corp" becomes ".corp", which matches strict subdomains such as "a.corp" and, once the dot
    // is dropped, "corp" itself.
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.size() > entry.size() &&
          host.compare(host.size() - entry.size(), entry.size(), entry) == 0) {
        return true;
      }
      entry.erase(0, 1);
    }
    if (host == entry) return true;
  }
  return false;
}

}  // namespace

SessionSettings SettingsFrom(const config::AgentConfig& config, const RunOptions& options) {
  static const config::Base kNoBase;
  static const config::Mqtt kNoMqtt;
  // Missing sections fall back to default-constructed records, so the zero-value defaults below
  // still apply.
  const config::Base& base = config.Base ? *config.Base : kNoBase;
  const config::Mqtt& m = config.Mqtt ? *config.Mqtt : kNoMqtt;

  SessionSettings s;
  s.client_id = base.UUID.empty() ? generateClientID() : base.UUID;
  s.topic = fmt::format("agent/{}", s.client_id);
  s.sub_qos = m.SubQos;
  // A keep-alive of zero becomes 20 seconds, and a session expiry of zero becomes 60 seconds.
  s.keep_alive = std::chrono::seconds(m.KeepAlive == 0 ? 20 : m.KeepAlive);
  s.clean_start = m.CleanStart;
  s.session_expiry = m.SExpInterval == 0 ? 60u : static_cast<std::uint32_t>(m.SExpInterval);
  // A user name is set only when a password is configured too; a set user name later makes
  // decrypting the password mandatory.
  if (!m.UserName.empty() && !m.PassWord.empty()) s.user_name = m.UserName;
  s.connect_timeout = options.connect_timeout;
  s.subscribe_pause = options.subscribe_pause;
  s.backoff = options.backoff;
  return s;
}

base::Result<RunResult> Run(const base::ContextPtr& ctx, const std::string& config_path,
                            const config::AgentConfig& config, const log::Logger& logger,
                            const RunOptions& options) {
  (void)config_path;
  static const config::Mqtt kNoMqtt;
  const config::Mqtt& m = config.Mqtt ? *config.Mqtt : kNoMqtt;

  SessionSettings settings = SettingsFrom(config, options);
  const std::string url = fmt::format("{}://{}:{}", m.Transport, m.Host, m.Port);
  logger.Debugf("connecting to {}://{}:{}", m.Transport, m.Host, m.Port);
  auto parsed = ParseBrokerUrl(url);
  if (!parsed.ok()) return parsed.error();
  settings.url = *parsed;

  if (settings.user_name) {
    base::Result<std::string> password =
        options.decrypt_password
            ? options.decrypt_password(m.PassWord)
            : base::Result<std::string>(base::Error("no payload cipher to decrypt the password"));
    if (!password.ok()) {
      logger.Errorf("mqtt密码解密失败:{}", password.error().text());
      return password.error();
    }
    settings.password = std::move(*password);
  }

  if (const std::string proxy = Env("all_proxy"); !proxy.empty()) {
    // The lower-case no_proxy wins; NO_PROXY is consulted only when the lower-case variable is
    // unset or empty.
    const std::string no_proxy = Env("no_proxy").empty() ? Env("NO_PROXY") : Env("no_proxy");
    if (!NoProxy(settings.url.host, no_proxy)) {
      // Only WebSocket transports get the proxy; other known transports connect directly with a
      // warning, and an unknown scheme passes here without a message.
      auto transport = TransportOf(settings.url);
      if (transport.ok() &&
          (*transport == Transport::kWebSocket || *transport == Transport::kSecureWebSocket)) {
        settings.websocket_proxy = proxy;
      } else if (transport.ok()) {
        logger.Warn(
            "all_proxy is set, but the MQTT client proxies only WebSocket connections; "
            "connecting to the broker directly");
      }
    }
  }

  // The client log is installed before the session starts, so the library's lines from the first
  // connection attempt reach the logger.
  InstallClientLog(logger);
  auto router = std::make_shared<TopicRouter>();
  base::Random& random = options.random != nullptr ? *options.random : base::CryptoRandom();
  auto session = std::make_shared<Session>(std::move(settings), router, logger, random, ctx);
  session->Start();
  if (auto st = session->AwaitConnection(ctx); !st.ok()) return st.error();
  return RunResult{std::move(session), std::move(router)};
}

}  // namespace oska::mqtt
