/*
 * Builds the server's side of MQTT tests: an agent configuration aimed at a test broker, a short
 * back-off, an inbox of publications and a started server session. StartServerSession registers
 * the inbox's handler for its topic, so each publication on that topic reaches Inbox::Add from the
 * client's thread. Add appends under the lock and wakes WaitFor and WaitShards. Filtering on the
 * messageId and ACK user properties tells result shards ("0") from acknowledgements ("1").
 */
#include "support/server_side.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "log/logger.h"
#include "mqtt/broker_url.h"

namespace oska::testing {

std::shared_ptr<config::AgentConfig> AgentConfigFor(const MosquittoBroker& broker,
                                                    const AgentConfigOptions& options) {
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->Base = std::make_shared<config::Base>();
  cfg->Base->UUID = options.uuid;
  cfg->Base->CipherEnable = options.cipher;
  cfg->Mqtt = std::make_shared<config::Mqtt>();
  auto& m = *cfg->Mqtt;
  m.Transport = "tcp";
  m.Host = broker.host();
  m.Port = std::to_string(broker.port());
  m.SubQos = 1;
  m.PubQos = 1;
  m.KeepAlive = 20;
  m.CleanStart = true;
  m.SExpInterval = 60;
  m.ShadingMTU = options.shading_mtu;
  m.ReturnTopic = options.return_topic;
  cfg->Db = std::make_shared<config::Db>();
  cfg->Db->Path = options.db_path.string();
  return cfg;
}

mqtt::BackoffPolicy FastBackoff() {
  using std::chrono::milliseconds;
  return mqtt::BackoffPolicy{milliseconds(100), milliseconds(200), milliseconds(400)};
}

void Inbox::Add(const mqtt::Publication& p) {
  // keep_retained_ is const, so it is read before taking the lock; a dropped retained copy wakes
  // no waiter.
  if (p.retain && !keep_retained_) return;
  base::MutexLock lock(mu_);
  got_.push_back(p);
  cv_.SignalAll();
}

std::vector<mqtt::Publication> Inbox::All() const {
  base::MutexLock lock(mu_);
  return got_;
}

bool Inbox::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (got_.size() < n) {
    // The loop re-checks after each wakeup, spurious ones included; on timeout the count is
    // checked once more, since a publication may have landed at the deadline.
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) return got_.size() >= n;
  }
  return true;
}

bool Inbox::WaitShards(const std::string& id, std::size_t n,
                       std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  // Only ACK "0" publications of `id` count: with n = 3 for "m1", two shards plus one
  // acknowledgement keep it waiting.
  while (CountLocked(id, "0") < n) {
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) return CountLocked(id, "0") >= n;
  }
  return true;
}

std::vector<mqtt::Publication> Inbox::Filter(const std::string& id, const std::string& ack) const {
  base::MutexLock lock(mu_);
  std::vector<mqtt::Publication> out;
  for (const auto& p : got_) {
    if (p.properties.UserProperty("messageId") == id && p.properties.UserProperty("ACK") == ack) {
      out.push_back(p);
    }
  }
  return out;
}

std::size_t Inbox::CountLocked(const std::string& id, const std::string& ack) const {
  std::size_t n = 0;
  for (const auto& p : got_) {
    // The bool adds 1 for a match and 0 otherwise.
    n += p.properties.UserProperty("messageId") == id && p.properties.UserProperty("ACK") == ack;
  }
  return n;
}

std::unique_ptr<mqtt::Session> StartServerSession(const MosquittoBroker& broker,
                                                  const std::string& topic, Inbox& inbox,
                                                  const base::ContextPtr& ctx,
                                                  const std::string& client_id) {
  mqtt::SessionSettings s;
  auto url = mqtt::ParseBrokerUrl(broker.uri());
  // EXPECT_TRUE marks the test failed without stopping it, so the caller gets null for a bad
  // broker URI.
  EXPECT_TRUE(url.ok());
  if (!url.ok()) return nullptr;
  s.url = *url;
  s.client_id = client_id;
  s.topic = topic;
  s.sub_qos = 1;
  s.clean_start = true;
  s.backoff = FastBackoff();
  s.subscribe_pause = std::chrono::milliseconds(50);
  auto router = std::make_shared<mqtt::TopicRouter>();
  router->RegisterHandler(topic, inbox.handler());
  // The session runs under the background context; `ctx` only bounds the wait for the first
  // connection.
  auto session = std::make_unique<mqtt::Session>(s, router, log::Default(), base::CryptoRandom(),
                                                 base::Context::Background());
  session->Start();
  auto up = session->AwaitConnection(ctx);
  // The session is returned even when it did not connect; the expectation has already failed the
  // test.
  EXPECT_TRUE(up.ok()) << (up.ok() ? "" : up.error().text());
  return session;
}

}  // namespace oska::testing
