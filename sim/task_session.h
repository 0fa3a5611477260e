// The management server's MQTT side: publishes tasks to "agent/UUID", watches the return topic
// for the agent's task acknowledgements and result shards, acknowledges shards, and reassembles
// and verifies each result.
//
// A TaskSession owns one Paho client and one thread that reads the return topic. Track, Publish
// and Wait may be called from any thread; each tracked message is guarded by the session's lock.
#pragma once

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "reassembly.h"
#include "utils/aes_cipher.h"

namespace oska::sim {

// Exit statuses of `send`, also used for each task of a scenario.
enum class SendStatus : int {
  kOk = 0,
  kError = 1,         // bad arguments, unreadable key file, broker unreachable
  kNoAck = 3,         // the agent never acknowledged the task
  kTimeout = 4,       // acknowledged, but the result did not complete in time
  kVerifyFailed = 5,  // shards arrived that contradict each other or fail their checks
};

struct SessionOptions {
  std::string broker;  // "tcp://127.0.0.1:1883"
  std::string uuid;    // the agent's UUID
  std::string return_topic;
  std::string user;  // broker credentials, both optional
  std::string password;
  // For "ssl://", "mqtts://" and "wss://" brokers: the CA file (PEM) that the broker's
  // certificate must chain to; empty uses the system's trust store. The broker's name is
  // checked against its certificate either way.
  std::string ca_file;
  const utils::AESCipher* cipher = nullptr;  // outlives the session when set
  // Rides out broker restarts: a session the broker keeps, automatic reconnection with an
  // exponential back-off (kReconnectMin doubling up to kReconnectMax), and the subscription made
  // again on every reconnection (a broker that lost its state forgot it).
  bool reconnect = false;
};

inline constexpr std::chrono::milliseconds kReconnectMin{200};
inline constexpr std::chrono::seconds kReconnectMax{2};

// True for the URI schemes that are TLS connections.
bool SecureBrokerUri(const std::string& uri);

// How the server treats the shards of one task.
struct AckPolicy {
  bool ack = true;  // false: never acknowledge a shard
  // Shards whose acknowledgement is withheld on first delivery; the agent must deliver them
  // again, and the redelivery is acknowledged.
  std::set<std::uint64_t> withhold;
  // Shards whose acknowledgement is held for `hold` from their first arrival, as a server that
  // is slow to answer: no delivery in that time is acknowledged, then one late acknowledgement
  // goes out, and every later delivery is acknowledged at once.
  std::set<std::uint64_t> held;
  std::chrono::milliseconds hold{0};
};

struct TaskOutcome {
  SendStatus status = SendStatus::kTimeout;
  std::string result;  // verified result text when kOk
  std::string detail;  // what went wrong otherwise
  bool acked = false;
  std::size_t shards = 0;                         // distinct shards received
  std::chrono::steady_clock::duration latency{};  // publish to complete result
  std::set<std::uint64_t> redelivered;
  // Per shard, how often it arrived (every delivery, first and again).
  std::map<std::uint64_t, int> deliveries;
};

class TaskSession {
 public:
  static base::Result<std::unique_ptr<TaskSession>> Connect(SessionOptions options);
  ~TaskSession();
  TaskSession(const TaskSession&) = delete;
  TaskSession& operator=(const TaskSession&) = delete;

  // Publishes one task: `payload` is sent as given (already enveloped and, with the cipher,
  // encrypted). The message is tracked from before the publication, so no reply is missed.
  base::Status Publish(const std::string& message_id, const std::string& tag,
                       const std::string& payload, AckPolicy policy);

  // Publishes a tracked task once more with the same message ID, keeping what was collected of
  // it: what a server does with a task that got no result.
  base::Status Republish(const std::string& message_id, const std::string& payload);

  // Waits until the task's result is complete and verified (and every withheld shard was
  // delivered again), fails verification, or `deadline` passes.
  TaskOutcome Wait(const std::string& message_id, std::chrono::steady_clock::time_point deadline);

  // When the last publication of any tracked task (acknowledgement or shard) arrived; the
  // session's start when none has.
  std::chrono::steady_clock::time_point LastArrival();
  // When the last publication of task `message_id` arrived; nothing when none has.
  std::optional<std::chrono::steady_clock::time_point> LastArrival(const std::string& message_id);

 private:
  struct Tracked {
    explicit Tracked(const utils::AESCipher* cipher) : cipher(cipher) {}
    const utils::AESCipher* cipher;
    std::string tag;
    AckPolicy policy;
    // One collection per (sign, total): a task that the agent ran again (after a restart, say)
    // answers with a new result whose shards must not be mixed with those of the first run.
    std::map<std::pair<std::string, std::string>, ShardCollector> runs;
    Assembly assembly;
    bool acked = false;
    std::set<std::uint64_t> seen;
    std::set<std::uint64_t> redelivered;
    std::map<std::uint64_t, int> deliveries;
    // Held shards, each with when its late acknowledgement is due; erased once it went out.
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> held_until;
    std::chrono::steady_clock::time_point published;
    std::optional<std::chrono::steady_clock::time_point> completed;
    std::optional<std::chrono::steady_clock::time_point> last_arrival;
  };

  explicit TaskSession(SessionOptions options);
  void ReadLoop();
  void Handle(const ::mqtt::const_message_ptr& msg);
  bool Finished(const Tracked& t) const;
  void AckShard(const std::string& message_id, const std::string& seq);
  // Sends the held acknowledgements that are due; called with mu_ held.
  void AckDueHeld(std::chrono::steady_clock::time_point now);
  base::Status PublishTask(const std::string& message_id, const std::string& tag,
                           const std::string& payload);

  SessionOptions options_;
  std::unique_ptr<::mqtt::async_client> client_;
  std::thread reader_;
  bool stopping_ = false;  // guarded by mu_

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Tracked>> tracked_;  // guarded by mu_
  std::vector<::mqtt::delivery_token_ptr> pending_acks_;     // guarded by mu_
  // Guarded by mu_.
  std::chrono::steady_clock::time_point last_arrival_ = std::chrono::steady_clock::now();
};

}  // namespace oska::sim
