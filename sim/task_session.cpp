/*
 * Holds one MQTT 5 connection acting as a task server. Tasks are published to "agent/<uuid>" with
 * ACK, messageId and tag user properties. A reader thread consumes the return topic, assembles
 * each tracked task's result shards, and acknowledges each shard, or withholds or delays that
 * acknowledgement as the task's AckPolicy says. The tracked_ map, last_arrival_, pending_acks_ and
 * stopping_ are shared between callers and the reader under mu_, and changed_ wakes waiters after
 * each change. Connect must succeed first, and Publish registers a task before sending it. Wait
 * blocks until Finished or the deadline, and the destructor stops the reader, flushes
 * acknowledgements and ends the broker session.
 */
#include "task_session.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cctype>
#include <utility>

#include "envelope.h"

namespace oska::sim {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kAckFlushTimeout{5};
// Each consume waits at most this long, which bounds how late the reader notices stopping_ or a
// held acknowledgement that has come due.
constexpr std::chrono::milliseconds kReadPoll{100};
// Long enough to outlast any broker restart of a soak run.
constexpr std::chrono::seconds kSessionExpiry{600};

// A property whose data pointer is null reads as an empty string.
std::string FromLenString(const MQTTLenString& s) {
  return s.data == nullptr ? std::string() : std::string(s.data, static_cast<std::size_t>(s.len));
}

// First value of a user property, empty when absent (as the agent reads them).
std::string UserProperty(const ::mqtt::properties& props, std::string_view key) {
  // The first matching user property wins; later ones with the same key are ignored.
  const MQTTProperties& c = props.c_struct();
  for (int i = 0; i < c.count; ++i) {
    const MQTTProperty& p = c.array[i];
    if (p.identifier == MQTTPROPERTY_CODE_USER_PROPERTY && FromLenString(p.value.data) == key) {
      return FromLenString(p.value.value);
    }
  }
  return "";
}

::mqtt::properties UserProperties(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  ::mqtt::properties props;
  for (const auto& [k, v] : pairs)
    props.add(::mqtt::property(::mqtt::property::USER_PROPERTY, k, v));
  return props;
}

}  // namespace

bool SecureBrokerUri(const std::string& uri) {
  auto colon = uri.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "ssl" || scheme == "mqtts" || scheme == "wss" || scheme == "tls";
}

TaskSession::TaskSession(SessionOptions options) : options_(std::move(options)) {}

// Any failure returns an error and destroys the half-built session before the reader thread
// exists, so the destructor finds nothing to join.
base::Result<std::unique_ptr<TaskSession>> TaskSession::Connect(SessionOptions options) {
  std::unique_ptr<TaskSession> s(new TaskSession(std::move(options)));
  try {
    s->client_ = std::make_unique<::mqtt::async_client>(
        s->options_.broker, "oska-sim-" + NewMessageId().substr(0, 12),
        ::mqtt::create_options(MQTTVERSION_5), nullptr);
    // Consuming is turned on before connecting, so messages are queued from the first moment of
    // the connection.
    s->client_->start_consuming();
    ::mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_5);
    opts.set_clean_start(true);
    opts.set_connect_timeout(kConnectTimeout);
    // With reconnect, the broker keeps the session for 600 s across drops, the client reconnects
    // on its own, and the return topic is subscribed again on each connection. Errors from that
    // subscription are printed, not raised.
    if (s->options_.reconnect) {
      // The client ID is new for every session, so keeping the session starts nothing stale.
      opts.set_clean_start(false);
      opts.set_properties(::mqtt::properties{::mqtt::property(
          ::mqtt::property::SESSION_EXPIRY_INTERVAL, static_cast<int>(kSessionExpiry.count()))});
      opts.set_automatic_reconnect(kReconnectMin, kReconnectMax);
      // The handler holds a raw pointer, which is only valid while this session object, the owner
      // of client_, is alive.
      TaskSession* raw = s.get();
      s->client_->set_connected_handler([raw](const std::string&) {
        try {
          ::mqtt::subscribe_options again(false, false,
                                          ::mqtt::subscribe_options::DONT_SEND_RETAINED);
          raw->client_->subscribe(raw->options_.return_topic, 1, again, ::mqtt::properties());
        } catch (const ::mqtt::exception& e) {
          fmt::print(stderr, "oska-sim: subscribing again: {}\n", e.what());
        }
      });
    }
    if (!s->options_.user.empty()) {
      opts.set_user_name(s->options_.user);
      opts.set_password(s->options_.password);
    }
    if (SecureBrokerUri(s->options_.broker)) {
      ::mqtt::ssl_options ssl;
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      if (!s->options_.ca_file.empty()) {
        // Checking readability up front gives a clear error about the CA file before any
        // connection attempt.
        if (::access(s->options_.ca_file.c_str(), R_OK) != 0) {
          return base::Error(fmt::format("cannot read CA file {}", s->options_.ca_file));
        }
        ssl.set_trust_store(s->options_.ca_file);
      }
      opts.set_ssl(std::move(ssl));
    } else if (!s->options_.ca_file.empty()) {
      return base::Error(fmt::format("a CA file needs a TLS broker (ssl:// or wss://), not {}",
                                     s->options_.broker));
    }
    auto tok = s->client_->connect(opts);
    // This waits one second longer than the timeout given to the client itself.
    if (!tok->wait_for(kConnectTimeout + std::chrono::seconds(1))) {
      return base::Error(
          fmt::format("broker {} did not answer the connection", s->options_.broker));
    }
    // Retained shards are leftovers of earlier tasks; only live publications belong to ours.
    ::mqtt::subscribe_options sub(false, false, ::mqtt::subscribe_options::DONT_SEND_RETAINED);
    auto st = s->client_->subscribe(s->options_.return_topic, 1, sub, ::mqtt::properties());
    if (!st->wait_for(kConnectTimeout)) {
      return base::Error(fmt::format("subscription to {} not answered", s->options_.return_topic));
    }
    auto response = st->get_subscribe_response();
    // MQTT 5 reason codes of 0x80 and above mean the subscription was refused.
    for (auto code : response.get_reason_codes()) {
      if (code >= 0x80) {
        return base::Error(fmt::format("subscription to {} refused (reason {})",
                                       s->options_.return_topic, static_cast<int>(code)));
      }
    }
  } catch (const ::mqtt::exception& e) {
    return base::Error(fmt::format("broker {}: {}", s->options_.broker, e.what()));
  }
  TaskSession* raw = s.get();
  // The reader starts only after the subscription has been confirmed.
  s->reader_ = std::thread([raw] { raw->ReadLoop(); });
  return s;
}

// stopping_ is set and the pending acknowledgements are taken under mu_. The reader is then joined
// before client_ is touched, so no AckShard can run during the flush. All tokens share one 5 s
// budget.
TaskSession::~TaskSession() {
  std::vector<::mqtt::delivery_token_ptr> acks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    acks.swap(pending_acks_);
  }
  if (reader_.joinable()) reader_.join();
  if (!client_) return;
  try {
    // Acknowledgements still in flight reach the broker before the session ends.
    auto until = steady_clock::now() + kAckFlushTimeout;
    for (auto& t : acks) {
      auto left = until - steady_clock::now();
      if (left <= steady_clock::duration::zero() ||
          !t->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        break;
      }
    }
    if (client_->is_connected()) {
      // The session kept for reconnections ends with this connection, so the broker does not
      // go on queueing the agent's publications for a server that has gone.
      ::mqtt::disconnect_options done;
      // A session expiry of 0 on disconnect tells the broker to drop the kept session now.
      done.set_properties(
          ::mqtt::properties{::mqtt::property(::mqtt::property::SESSION_EXPIRY_INTERVAL, 0)});
      client_->disconnect(done)->wait_for(kAckFlushTimeout);
    }
  } catch (const ::mqtt::exception&) {
    // The process is ending this session; a broker gone away changes nothing.
  }
}

// Registration comes before the publication, so a reply that arrives at once is not dropped as
// unknown. A new Tracked replaces any earlier entry under this ID, which resets its shards and
// acknowledgements. The entry stays even when the publication fails.
base::Status TaskSession::Publish(const std::string& message_id, const std::string& tag,
                                  const std::string& payload, AckPolicy policy) {
  {
    std::lock_guard lock(mu_);
    auto t = std::make_unique<Tracked>(options_.cipher);
    t->tag = tag;
    t->policy = std::move(policy);
    t->published = steady_clock::now();
    tracked_[message_id] = std::move(t);
  }
  return PublishTask(message_id, tag, payload);
}

// Reuses the registered tag and keeps all tracking state. An ID never passed to Publish is an
// error.
base::Status TaskSession::Republish(const std::string& message_id, const std::string& payload) {
  std::string tag;
  {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(message_id);
    if (it == tracked_.end()) return base::Error("message " + message_id + " was never published");
    tag = it->second->tag;
  }
  return PublishTask(message_id, tag, payload);
}

// Sends at QoS 1, not retained, with ACK "0", and waits up to 10 s for the broker's
// acknowledgement of the publication.
base::Status TaskSession::PublishTask(const std::string& message_id, const std::string& tag,
                                      const std::string& payload) {
  try {
    auto msg = ::mqtt::make_message("agent/" + options_.uuid, payload, 1, false);
    msg->set_properties(UserProperties({{"ACK", "0"}, {"messageId", message_id}, {"tag", tag}}));
    auto tok = client_->publish(msg);
    if (!tok->wait_for(kConnectTimeout)) return base::Error("task publication not acknowledged");
    // A publication refused, or lost with the connection, went nowhere.
    if (tok->get_return_code() != 0) {
      return base::Error(fmt::format("task publication failed (code {})", tok->get_return_code()));
    }
  } catch (const ::mqtt::exception& e) {
    return base::Error(fmt::format("publish task {}: {}", message_id, e.what()));
  }
  return base::Ok();
}

// Each pass checks stopping_, sends any held acknowledgements that are due, and then waits up to
// kReadPoll for a message. Consume errors are ignored and the loop tries again.
void TaskSession::ReadLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    {
      std::lock_guard lock(mu_);
      AckDueHeld(steady_clock::now());
    }
    ::mqtt::const_message_ptr msg;
    try {
      if (!client_->try_consume_message_for(&msg, kReadPoll)) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (msg) Handle(msg);
  }
}

// Every caller already holds mu_, which guards pending_acks_. The token is kept without waiting on
// it, and an empty payload with ACK "1" carries the acknowledgement.
void TaskSession::AckShard(const std::string& message_id, const std::string& seq) {
  try {
    auto msg = ::mqtt::make_message("agent/" + options_.uuid, "", 1, false);
    msg->set_properties(UserProperties({{"ACK", "1"}, {"messageId", message_id}, {"seq", seq}}));
    auto tok = client_->publish(msg);
    // Keep only acknowledgements still in flight, so a long scenario does not grow the list.
    std::erase_if(pending_acks_, [](const auto& t) { return t->is_complete(); });
    pending_acks_.push_back(tok);
  } catch (const ::mqtt::exception& e) {
    fmt::print(stderr, "oska-sim: acknowledging {} seq {}: {}\n", message_id, seq, e.what());
  }
}

// Each held seq whose time has passed is acknowledged once and erased. That erasure is what lets
// Finished become true for a held task.
void TaskSession::AckDueHeld(steady_clock::time_point now) {
  for (auto& [id, t] : tracked_) {
    for (auto it = t->held_until.begin(); it != t->held_until.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      AckShard(id, std::to_string(it->first));
      it = t->held_until.erase(it);
      changed_.notify_all();
    }
  }
}

// An invalid assembly finishes at once. Otherwise the task needs a complete result, the agent's
// acknowledgement, a second delivery of every withheld seq that arrived, and no held
// acknowledgement still pending. With withhold {0}, shard 0 seen only once keeps this false.
bool TaskSession::Finished(const Tracked& t) const {
  if (t.assembly.state == AssemblyState::kInvalid) return true;
  if (t.assembly.state != AssemblyState::kComplete || !t.acked) return false;
  for (auto seq : t.policy.withhold) {
    if (t.seen.count(seq) && !t.redelivered.count(seq)) return false;
  }
  // A held acknowledgement still to send: the agent has not yet seen the server's answer.
  return t.held_until.empty();
}

void TaskSession::Handle(const ::mqtt::const_message_ptr& msg) {
  if (msg->is_retained()) return;
  const auto& props = msg->get_properties();
  const std::string message_id = UserProperty(props, "messageId");
  std::lock_guard lock(mu_);
  auto it = tracked_.find(message_id);
  if (it == tracked_.end()) return;  // another server's task, or a version report
  Tracked& t = *it->second;
  // Every message of a tracked task updates both times, acknowledgements included, so the soak
  // drain sees them as activity.
  last_arrival_ = steady_clock::now();
  t.last_arrival = last_arrival_;
  if (UserProperty(props, "ACK") == "1") {
    t.acked = true;
    changed_.notify_all();
    return;
  }
  // Result shard.
  std::string seq_text = UserProperty(props, "seq");
  std::string uuid = UserProperty(props, "uuid");
  std::string tag = UserProperty(props, "tag");
  Shard shard{seq_text, UserProperty(props, "sign"), UserProperty(props, "total"),
              msg->get_payload_str()};
  // Once a task is invalid, later shards no longer change its assembly but are still counted and
  // acknowledged below.
  if (t.assembly.state != AssemblyState::kInvalid) {
    if (uuid != options_.uuid) {
      t.assembly = {
          AssemblyState::kInvalid, "",
          fmt::format("seq {} carries uuid \"{}\", not \"{}\"", seq_text, uuid, options_.uuid)};
    } else if (tag != t.tag) {
      t.assembly = {AssemblyState::kInvalid, "",
                    fmt::format("seq {} carries tag \"{}\", not \"{}\"", seq_text, tag, t.tag)};
    } else {
      // Runs are keyed by (sign, total), so shards with a different sign or total are assembled
      // separately and never merged with another run's.
      auto run = t.runs.try_emplace({shard.sign, shard.total}, t.cipher).first;
      Assembly got = run->second.Add(shard);
      // A complete run stays the answer; an invalid one fails the task.
      if (t.assembly.state != AssemblyState::kComplete || got.state == AssemblyState::kInvalid) {
        t.assembly = std::move(got);
      }
    }
  }
  std::uint64_t seq = 0;
  // Only digit strings shorter than 20 characters count, so stoull cannot overflow. A non-numeric
  // seq is treated as a first delivery, is not tracked, and is acknowledged whenever policy.ack
  // allows.
  bool numeric = !seq_text.empty() &&
                 seq_text.find_first_not_of("0123456789") == std::string::npos &&
                 seq_text.size() < 20;
  if (numeric) seq = std::stoull(seq_text);
  bool first = numeric ? t.seen.insert(seq).second : true;
  if (numeric) ++t.deliveries[seq];
  const bool held = numeric && t.policy.held.count(seq);
  // Second deliveries are recorded only for seqs under a withhold or hold policy.
  if (numeric && !first && (t.policy.withhold.count(seq) || held)) t.redelivered.insert(seq);
  bool withhold_now = numeric && first && t.policy.withhold.count(seq);
  // The hold starts at the first delivery only. With a 45 s hold, the reader acknowledges about 45
  // s later, and deliveries in between go unanswered.
  if (held && first) t.held_until[seq] = steady_clock::now() + t.policy.hold;
  // Once AckDueHeld has erased the entry, a later delivery of that seq is acknowledged at once.
  const bool holding = held && t.held_until.count(seq);
  if (t.policy.ack && !withhold_now && !holding) AckShard(message_id, seq_text);
  // Latency stops at the first moment the assembly is complete.
  if (t.assembly.state == AssemblyState::kComplete && !t.completed) {
    t.completed = steady_clock::now();
  }
  changed_.notify_all();
}

steady_clock::time_point TaskSession::LastArrival() {
  std::lock_guard lock(mu_);
  return last_arrival_;
}

// An unknown ID gives nullopt; a tracked task with no arrival gives a default time_point.
std::optional<steady_clock::time_point> TaskSession::LastArrival(const std::string& message_id) {
  std::lock_guard lock(mu_);
  auto it = tracked_.find(message_id);
  if (it == tracked_.end()) return std::nullopt;
  return it->second->last_arrival;
}

// A deadline already passed returns an immediate snapshot. The status is VerifyFailed if invalid,
// then NoAck if never acknowledged, then Timeout if incomplete or still waiting on a withheld or
// held seq, and otherwise Ok with the result.
TaskOutcome TaskSession::Wait(const std::string& message_id, steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto it = tracked_.find(message_id);
  TaskOutcome out;
  if (it == tracked_.end()) {
    out.status = SendStatus::kError;
    out.detail = "message " + message_id + " was never published";
    return out;
  }
  Tracked& t = *it->second;
  changed_.wait_until(lock, deadline, [&] { return Finished(t); });
  out.acked = t.acked;
  out.shards = t.seen.size();
  out.redelivered = t.redelivered;
  out.deliveries = t.deliveries;
  // Latency stays zero unless a complete result arrived.
  if (t.completed) out.latency = *t.completed - t.published;
  if (t.assembly.state == AssemblyState::kInvalid) {
    out.status = SendStatus::kVerifyFailed;
    out.detail = t.assembly.detail;
  } else if (!t.acked) {
    out.status = SendStatus::kNoAck;
    out.detail = t.seen.empty() ? "no acknowledgement and no result"
                                : "result shards arrived but the task was never acknowledged";
  } else if (t.assembly.state != AssemblyState::kComplete) {
    out.status = SendStatus::kTimeout;
    out.detail = "result incomplete: " + t.assembly.detail;
  } else if (!Finished(t)) {
    out.status = SendStatus::kTimeout;
    std::string list;
    // Lists each withheld seq that arrived but never came again, for example "0,3".
    for (auto seq : t.policy.withhold) {
      if (t.seen.count(seq) && !t.redelivered.count(seq)) {
        list += (list.empty() ? "" : ",") + std::to_string(seq);
      }
    }
    out.status = SendStatus::kTimeout;
    out.detail = list.empty() ? "result complete, but a held acknowledgement was not sent yet"
                              : "result complete, but unacknowledged seq " + list +
                                    " was not delivered again";
  } else {
    out.status = SendStatus::kOk;
    out.result = t.assembly.result;
  }
  return out;
}

}  // namespace oska::sim
