// The management server's side of a dispatcher or broker test: an agent configuration pointed
// at a test broker, an inbox of what reaches the server, and a server session that publishes
// tasks and acknowledgements to the agent.
//
//   auto cfg = testing::AgentConfigFor(*broker, {.uuid = "agent-1", .db_path = dir.path()});
//   testing::Inbox inbox;
//   auto server = testing::StartServerSession(*broker, "server/return", inbox, ctx);
//   ASSERT_TRUE(inbox.WaitShards("m1", 3));
//
// Thread-safety: Inbox may be filled from the client's thread while the test reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/options.h"
#include "mqtt/backoff.h"
#include "mqtt/publication.h"
#include "mqtt/session.h"
#include "mqtt/topic_router.h"
#include "support/mosquitto_fixture.h"

namespace oska::testing {

struct AgentConfigOptions {
  std::string uuid = "agent-1";
  std::filesystem::path db_path;
  bool cipher = false;
  std::uint64_t shading_mtu = 750000;
  std::string return_topic = "server/return";
};

// A configuration for an agent on `broker` over plain TCP with QoS 1, clean start and the given
// identity, store directory, cipher switch, shard size and return topic.
std::shared_ptr<config::AgentConfig> AgentConfigFor(const MosquittoBroker& broker,
                                                    const AgentConfigOptions& options);

// Short back-off so that reconnect tests take moments, not the production 5 s and more.
mqtt::BackoffPolicy FastBackoff();

// Every publication that reached the server, in arrival order. Retained copies replayed on a
// new subscription are not fresh publications: they are skipped unless `keep_retained`.
class Inbox {
 public:
  explicit Inbox(bool keep_retained = false) : keep_retained_(keep_retained) {}

  void Add(const mqtt::Publication& p);
  mqtt::Handler handler() {
    return [this](const mqtt::Publication& p) { Add(p); };
  }

  std::vector<mqtt::Publication> All() const;
  // Result shards (ACK "0") and task acknowledgements (ACK "1") of one message.
  std::vector<mqtt::Publication> Shards(const std::string& id) const { return Filter(id, "0"); }
  std::vector<mqtt::Publication> Acks(const std::string& id) const { return Filter(id, "1"); }

  // Bounded waits until `n` publications, or `n` shards of `id`, have arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  bool WaitShards(const std::string& id, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::vector<mqtt::Publication> Filter(const std::string& id, const std::string& ack) const;
  std::size_t CountLocked(const std::string& id, const std::string& ack) const REQUIRES(mu_);

  const bool keep_retained_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<mqtt::Publication> got_ GUARDED_BY(mu_);
};

// A connected server session on `broker` (client ID `client_id`) that delivers `topic` to
// `inbox`; the test fails when it does not connect in time.
std::unique_ptr<mqtt::Session> StartServerSession(const MosquittoBroker& broker,
                                                  const std::string& topic, Inbox& inbox,
                                                  const base::ContextPtr& ctx,
                                                  const std::string& client_id = "test-server");

}  // namespace oska::testing
