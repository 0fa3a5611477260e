// The broker session: one MQTT v5 connection kept up by its own reconnect loop, subscribed to the
// agent's topic after every connection, handing received publications to the router.
//
// Ownership: the Session owns the MQTT client and the thread of its reconnect loop; it shares the
// TopicRouter with whoever registers handlers. Destroying a Session disconnects and joins its
// thread; do not destroy it from a router handler.
//
// Thread-safety: Publish, Connected and AwaitConnection may be called from any thread at once;
// Disconnect may be called from any thread except the client's delivery thread. TopicRouter
// handlers run on the client's delivery thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "log/logger.h"
#include "mqtt/backoff.h"
#include "mqtt/broker_url.h"
#include "mqtt/publication.h"
#include "mqtt/topic_router.h"

namespace mqtt {
class async_client;
}  // namespace mqtt

namespace oska::mqtt {

// The state of the broker link as an operator asks for it.
struct LinkState {
  // "connecting" (before the first connection and between reconnections), "connected" or
  // "stopped".
  std::string state;
  std::chrono::system_clock::time_point since;  // when the link entered `state`
  std::string client_id;
  std::string topic;
};

// What the dispatcher needs of the session.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // The link as it is now; nothing when this manager cannot tell.
  virtual std::optional<LinkState> Link() { return std::nullopt; }
  // Sends `publication` and waits, as long as `ctx` allows, for the broker's answer (at once for
  // QoS 0).
  virtual base::Result<PublishResponse> Publish(const base::ContextPtr& ctx,
                                                const Publication& publication) = 0;
  // Stops the session: no more reconnections; a live connection is closed with DISCONNECT.
  virtual base::Status Disconnect(const base::ContextPtr& ctx) = 0;
};

struct SessionSettings {
  BrokerUrl url;
  std::string client_id;
  std::string topic;  // the one subscription
  int sub_qos = 0;
  std::chrono::seconds keep_alive{20};
  bool clean_start = false;  // for the first connection only
  std::uint32_t session_expiry = 60;
  // Sent only when set. Never logged.
  std::optional<std::string> user_name;
  std::optional<std::string> password;
  std::chrono::seconds connect_timeout{10};
  std::chrono::milliseconds subscribe_pause{300};
  BackoffPolicy backoff;
  // Proxy for WebSocket transports (the client cannot proxy plain or TLS connections).
  std::string websocket_proxy;
};

class Session : public ConnectionManager {
 public:
  // `random` must outlive the session. The session's own context is a child of `parent`.
  Session(SessionSettings settings, std::shared_ptr<TopicRouter> router, log::Logger logger,
          base::Random& random, const base::ContextPtr& parent);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the reconnect loop; the first attempt is made at once.
  void Start();

  // Waits until the first connection has come up (and its subscription was made), returning Ok.
  // Ends early with `ctx`'s error, or with the session's error when it stopped before connecting.
  base::Status AwaitConnection(const base::ContextPtr& ctx);

  // True while a connection is up and subscribed.
  bool Connected();
  std::optional<LinkState> Link() override;

  base::Result<PublishResponse> Publish(const base::ContextPtr& ctx,
                                        const Publication& publication) override;
  base::Status Disconnect(const base::ContextPtr& ctx) override;

  const std::string& client_id() const { return settings_.client_id; }
  const std::shared_ptr<TopicRouter>& router() const { return router_; }

 private:
  void Loop();
  base::Status CreateClient();
  base::Status ConnectOnce(bool first);
  base::Status Subscribe();
  // Returns when the connection is lost or the session's context ends.
  void WaitWhileConnected();
  void CloseConnection();
  void OnMessage(const Publication& publication);
  void MarkLost();

  const SessionSettings settings_;
  const std::shared_ptr<TopicRouter> router_;
  const log::Logger logger_;
  base::Random& random_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  // Written only by Start, before the loop starts.
  std::unique_ptr<::mqtt::async_client> client_;
  std::optional<base::Error> create_error_;
  // Written only by the loop thread, read after it has been joined.
  std::optional<base::Error> disconnect_error_;
  std::optional<std::thread> loop_;
  base::Mutex join_mu_;  // serialises Disconnect callers

  base::Mutex mu_;
  base::CondVar cv_;
  bool connected_ GUARDED_BY(mu_) = false;
  bool lost_ GUARDED_BY(mu_) = false;
  bool came_up_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  // When connected_ or stopped_ last changed (the start of the session before that).
  std::chrono::system_clock::time_point link_since_ GUARDED_BY(mu_) =
      std::chrono::system_clock::now();
};

}  // namespace oska::mqtt
