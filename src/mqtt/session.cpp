#include "mqtt/session.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <functional>
#include <utility>

#include "base/guard.h"

namespace oska::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kPollInterval{50};
// A loss the library reports comes through its callback at once; this only bounds how long one
// it failed to report goes unseen.
constexpr milliseconds kLostCheckInterval{5000};
// Subscribing and disconnecting are answered by a live broker within moments; these bounds only
// keep a silent broker from stalling the session.
constexpr std::chrono::seconds kSubscribeTimeout{10};
constexpr std::chrono::seconds kDisconnectTimeout{5};

base::Error ClientError(const ::mqtt::exception& e) { return base::Error(e.what()); }

std::string FromLenString(const MQTTLenString& s) {
  return s.data == nullptr ? std::string() : std::string(s.data, static_cast<std::size_t>(s.len));
}

PublicationProperties ConvertProperties(const ::mqtt::properties& props) {
  PublicationProperties out;
  const MQTTProperties& c = props.c_struct();
  for (int i = 0; i < c.count; ++i) {
    const MQTTProperty& p = c.array[i];
    switch (p.identifier) {
      case MQTTPROPERTY_CODE_USER_PROPERTY:
        out.user_properties.emplace_back(FromLenString(p.value.data), FromLenString(p.value.value));
        break;
      case MQTTPROPERTY_CODE_CONTENT_TYPE:
        out.content_type = FromLenString(p.value.data);
        break;
      case MQTTPROPERTY_CODE_CORRELATION_DATA:
        out.correlation_data = FromLenString(p.value.data);
        break;
      case MQTTPROPERTY_CODE_RESPONSE_TOPIC:
        out.response_topic = FromLenString(p.value.data);
        break;
      case MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL:
        out.message_expiry = p.value.integer4;
        break;
      case MQTTPROPERTY_CODE_PAYLOAD_FORMAT_INDICATOR:
        out.payload_format = p.value.byte;
        break;
      case MQTTPROPERTY_CODE_SUBSCRIPTION_IDENTIFIER:
        out.subscription_identifier = p.value.integer4;
        break;
      case MQTTPROPERTY_CODE_TOPIC_ALIAS:
        out.topic_alias = p.value.integer2;
        break;
      default:
        break;
    }
  }
  return out;
}

Publication ConvertMessage(const ::mqtt::const_message_ptr& ptr) {
  const ::mqtt::message& msg = *ptr;
  Publication out;
  out.qos = static_cast<std::uint8_t>(msg.get_qos());
  out.retain = msg.is_retained();
  out.duplicate = msg.is_duplicate();
  out.topic = msg.get_topic();
  // Shares the library's buffer instead of copying it: a payload may be hundreds of megabytes.
  out.payload = std::shared_ptr<const std::string>(ptr, &msg.get_payload());
  out.properties = ConvertProperties(msg.get_properties());
  return out;
}

::mqtt::properties OutgoingProperties(const PublicationProperties& in) {
  ::mqtt::properties props;
  if (!in.content_type.empty()) {
    props.add(::mqtt::property(::mqtt::property::CONTENT_TYPE, in.content_type));
  }
  if (!in.response_topic.empty()) {
    props.add(::mqtt::property(::mqtt::property::RESPONSE_TOPIC, in.response_topic));
  }
  if (!in.correlation_data.empty()) {
    props.add(::mqtt::property(::mqtt::property::CORRELATION_DATA, in.correlation_data));
  }
  if (in.message_expiry) {
    props.add(::mqtt::property(::mqtt::property::MESSAGE_EXPIRY_INTERVAL,
                               static_cast<std::int32_t>(*in.message_expiry)));
  }
  if (in.payload_format) {
    props.add(::mqtt::property(::mqtt::property::PAYLOAD_FORMAT_INDICATOR,
                               static_cast<std::int32_t>(*in.payload_format)));
  }
  for (const auto& [key, value] : in.user_properties) {
    props.add(::mqtt::property(::mqtt::property::USER_PROPERTY, key, value));
  }
  return props;
}

// Waits for `tok` in short slices so that `ctx` can end the wait; `limit` bounds it as well.
template <class Token>
base::Status WaitToken(const Token& tok, const base::ContextPtr& ctx,
                       std::optional<steady_clock::time_point> limit, const char* what,
                       const std::function<bool()>& lost = nullptr) {
  while (true) {
    try {
      if (tok->wait_for(kPollInterval)) return base::Ok();
    } catch (const ::mqtt::exception& e) {
      return ClientError(e);
    }
    if (ctx->Done()) return *ctx->Err();
    if (lost && lost()) return base::Error("connection lost");
    if (limit && steady_clock::now() >= *limit) {
      return base::Error(fmt::format("{} timed out", what));
    }
  }
}

}  // namespace

Session::Session(SessionSettings settings, std::shared_ptr<TopicRouter> router, log::Logger logger,
                 base::Random& random, const base::ContextPtr& parent)
    : settings_(std::move(settings)),
      router_(std::move(router)),
      logger_(std::move(logger)),
      random_(random) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
}

Session::~Session() {
  (void)Disconnect(base::Context::Background());
  // The client is destroyed only after the loop has ended, never on one of its own threads.
  client_.reset();
}

base::Status Session::CreateClient() {
  auto uri = ClientServerUri(settings_.url);
  if (!uri.ok()) return uri.error();
  try {
    client_ = std::make_unique<::mqtt::async_client>(
        *uri, settings_.client_id, ::mqtt::create_options(MQTTVERSION_5), nullptr);
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  client_->set_connection_lost_handler([this](const std::string& cause) {
    logger_.Errorf("client error: {}", cause.empty() ? "connection lost" : cause);
    MarkLost();
  });
  client_->set_disconnected_handler(
      [this](const ::mqtt::properties& props, ::mqtt::ReasonCode code) {
        if (!props.empty()) {
          std::string reason;
          if (props.contains(::mqtt::property::REASON_STRING)) {
            try {
              reason = ::mqtt::get<std::string>(props, ::mqtt::property::REASON_STRING);
            } catch (const std::exception&) {
            }
          }
          logger_.Debugf("server requested disconnect: {}", reason);
        } else {
          logger_.Debugf("server requested disconnect; reason code: {}", static_cast<int>(code));
        }
        MarkLost();
      });
  client_->set_message_callback([this](::mqtt::const_message_ptr msg) {
    if (!msg) return;
    // Nothing may escape into the client library's thread.
    base::RunGuarded([&] { OnMessage(ConvertMessage(msg)); },
                     [this](const std::string& what, const std::string& stack) {
                       logger_.Errorf("panic during routeMessage recover:{},stackTrace:{}", what,
                                      stack);
                     });
  });
  return base::Ok();
}

void Session::Start() {
  base::MutexLock lock(join_mu_);
  if (loop_) return;
  if (auto st = CreateClient(); !st.ok()) {
    // Every attempt reports this error; the loop keeps trying like for an unreachable broker.
    create_error_ = st.error();
  }
  loop_.emplace([this] { Loop(); });
}

void Session::OnMessage(const Publication& publication) {
  // The broker was asked for packets of at most kMaxInboundPacketBytes, but not every broker
  // keeps to it. The client library has read the packet already; dropping it here, before the
  // router keeps it or the dispatcher decrypts it, lets it cost no more than the library's own
  // copies.
  if (const std::size_t bytes = PublicationBytes(publication); bytes > kMaxInboundPacketBytes) {
    logger_.Warnf(
        "dropped a publication of {} bytes on {}: larger than the {} bytes the agent accepts",
        bytes, publication.topic, kMaxInboundPacketBytes);
    return;
  }
  router_->Route(publication);
}

void Session::MarkLost() {
  base::MutexLock lock(mu_);
  lost_ = true;
  cv_.SignalAll();
}

base::Status Session::ConnectOnce(bool first) {
  if (create_error_) return *create_error_;
  ::mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_5);
  opts.set_clean_start(first && settings_.clean_start);
  opts.set_keep_alive_interval(settings_.keep_alive);
  opts.set_connect_timeout(settings_.connect_timeout);
  opts.set_automatic_reconnect(false);
  if (settings_.user_name && settings_.password) {
    opts.set_user_name(*settings_.user_name);
    opts.set_password(*settings_.password);
  }
  auto transport = TransportOf(settings_.url);
  if (!transport.ok()) return transport.error();
  if (*transport == Transport::kTls || *transport == Transport::kSecureWebSocket) {
    // The system trust store, and the broker's name must match its certificate.
    ::mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    opts.set_ssl(std::move(ssl));
  }
  if (!settings_.websocket_proxy.empty()) {
    if (*transport == Transport::kWebSocket) opts.set_http_proxy(settings_.websocket_proxy);
    if (*transport == Transport::kSecureWebSocket) {
      opts.set_https_proxy(settings_.websocket_proxy);
    }
  }
  // Properties are set last, and `opts` stays alive across connect(): the client library's
  // copy of connect_options (connect() takes it by value) keeps pointing at these properties,
  // and a moved-from object would have handed over empty ones.
  ::mqtt::properties props;
  props.add(::mqtt::property(::mqtt::property::SESSION_EXPIRY_INTERVAL,
                             static_cast<std::int32_t>(settings_.session_expiry)));
  // A broker that keeps to it drops what is larger instead of sending it, so a flood of huge
  // publications cannot make the agent allocate for them; OnMessage drops what another broker
  // sends anyway. Far above any task (msg_max_size is 7.5 MB in the template); results go the
  // other way and are not limited by it.
  props.add(::mqtt::property(::mqtt::property::MAXIMUM_PACKET_SIZE,
                             static_cast<std::int32_t>(kMaxInboundPacketBytes)));
  opts.set_properties(std::move(props));

  {
    base::MutexLock lock(mu_);
    lost_ = false;
  }
  ::mqtt::token_ptr tok;
  try {
    tok = client_->connect(opts);
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  // The client ends the attempt after connect_timeout; the margin only guards against a token
  // that never completes.
  return WaitToken(tok, ctx_,
                   steady_clock::now() + settings_.connect_timeout + std::chrono::seconds(5),
                   "connection attempt");
}

base::Status Session::Subscribe() {
  ::mqtt::token_ptr tok;
  try {
    ::mqtt::subscribe_options options(false, false,
                                      ::mqtt::subscribe_options::SEND_RETAINED_ON_SUBSCRIBE);
    tok = client_->subscribe(settings_.topic, settings_.sub_qos, options, ::mqtt::properties());
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  auto lost = [this] {
    base::MutexLock lock(mu_);
    return lost_;
  };
  if (auto st = WaitToken(tok, ctx_, steady_clock::now() + kSubscribeTimeout, "subscribe", lost);
      !st.ok()) {
    return st;
  }
  try {
    const ::mqtt::subscribe_response response = tok->get_subscribe_response();
    for (auto code : response.get_reason_codes()) {
      if (static_cast<int>(code) >= 0x80) {
        return base::Error(
            fmt::format("subscription refused; reason code: {}", static_cast<int>(code)));
      }
    }
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  return base::Ok();
}

void Session::WaitWhileConnected() {
  // Asleep while connected: the connection-lost callback and the end of the session's context
  // wake this wait, so an idle agent does not poll.
  const base::Context::CallbackId woken = ctx_->OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.SignalAll();
  });
  while (true) {
    {
      base::MutexLock lock(mu_);
      if (lost_ || ctx_->Done()) break;
      cv_.WaitUntil(mu_, steady_clock::now() + kLostCheckInterval);
      if (lost_ || ctx_->Done()) break;
    }
    // A loss the library did not report through a callback still shows here.
    if (!client_->is_connected()) break;
  }
  ctx_->RemoveOnDone(woken);
}

void Session::CloseConnection() {
  if (!client_) return;
  try {
    if (!client_->is_connected()) return;
    auto tok = client_->disconnect();
    if (!tok->wait_for(std::chrono::duration_cast<milliseconds>(kDisconnectTimeout))) {
      disconnect_error_ = base::Error("disconnect timed out");
    }
  } catch (const ::mqtt::exception& e) {
    disconnect_error_ = ClientError(e);
  }
}

void Session::Loop() {
  base::RunGuarded(
      [this] {
        bool first = true;  // clean start applies until the first connection succeeds
        while (!ctx_->Done()) {
          int retry = 0;
          base::Status st;
          while (true) {
            if (retry > 0 &&
                !base::SleepFor(ctx_, ReconnectDelay(retry, random_, settings_.backoff))) {
              break;
            }
            st = ConnectOnce(first);
            if (st.ok() || ctx_->Done()) break;
            logger_.Errorf("error whilst attempting connection: {}", st.error().text());
            ++retry;
          }
          if (!st.ok() || ctx_->Done()) break;
          const bool reconnected = !first;
          first = false;

          logger_.Debug("mqtt connection is up and running");
          if (auto sub = Subscribe(); !sub.ok()) {
            if (ctx_->Done()) break;
            logger_.Errorf(
                "failed to subscribe ({}). This is likely to mean no messages will be received.",
                sub.error().text());
            logger_.Error("mqtt retry failed");
            {
              base::MutexLock lock(mu_);
              came_up_ = true;
              cv_.SignalAll();
            }
            cancel_();
            break;
          }
          logger_.Infof("mqtt {}, subscribed to {}", reconnected ? "reconnected" : "connected",
                        settings_.topic);
          if (!base::SleepFor(ctx_, settings_.subscribe_pause)) break;
          {
            base::MutexLock lock(mu_);
            connected_ = true;
            link_since_ = std::chrono::system_clock::now();
            came_up_ = true;
            cv_.SignalAll();
          }
          WaitWhileConnected();
          base::MutexLock lock(mu_);
          connected_ = false;
          link_since_ = std::chrono::system_clock::now();
        }
      },
      [this](const std::string& what, const std::string& stack) {
        logger_.Errorf("panic during connectionManager recover:{},stackTrace:{}", what, stack);
      });
  cancel_();
  CloseConnection();
  base::MutexLock lock(mu_);
  connected_ = false;
  stopped_ = true;
  link_since_ = std::chrono::system_clock::now();
  cv_.SignalAll();
}

base::Status Session::AwaitConnection(const base::ContextPtr& ctx) {
  while (true) {
    {
      base::MutexLock lock(mu_);
      if (came_up_) return base::Ok();
      if (stopped_) {
        if (ctx->Err()) return *ctx->Err();
        if (ctx_->Err()) return *ctx_->Err();
        return base::Error("mqtt session stopped");
      }
    }
    if (ctx->Done()) return *ctx->Err();
    base::MutexLock lock(mu_);
    if (!came_up_ && !stopped_) cv_.WaitUntil(mu_, steady_clock::now() + kPollInterval);
  }
}

bool Session::Connected() {
  base::MutexLock lock(mu_);
  return connected_;
}

std::optional<LinkState> Session::Link() {
  base::MutexLock lock(mu_);
  const char* state = stopped_ ? "stopped" : connected_ ? "connected" : "connecting";
  return LinkState{state, link_since_, settings_.client_id, settings_.topic};
}

base::Result<PublishResponse> Session::Publish(const base::ContextPtr& ctx,
                                               const Publication& publication) {
  if (!client_) return base::Error("not connected to the broker");
  ::mqtt::delivery_token_ptr tok;
  try {
    // The client shares the payload's buffer rather than copying it: a result shard is up to
    // a megabyte, and four go out at once.
    ::mqtt::binary_ref payload = publication.payload ? ::mqtt::binary_ref(publication.payload)
                                                     : ::mqtt::binary_ref(std::string());
    auto msg = ::mqtt::make_message(publication.topic, std::move(payload), publication.qos,
                                    publication.retain);
    msg->set_properties(OutgoingProperties(publication.properties));
    tok = client_->publish(msg);
  } catch (const ::mqtt::exception& e) {
    return ClientError(e);
  }
  if (auto st = WaitToken(tok, ctx, std::nullopt, "publish"); !st.ok()) return st.error();
  PublishResponse response;
  response.reason_code = static_cast<int>(tok->get_reason_code());
  return response;
}

base::Status Session::Disconnect(const base::ContextPtr& ctx) {
  (void)ctx;  // the loop's own waits are short and bounded
  base::MutexLock lock(join_mu_);
  cancel_();
  if (loop_ && loop_->joinable()) loop_->join();
  if (disconnect_error_) return *disconnect_error_;
  return base::Ok();
}

}  // namespace oska::mqtt
