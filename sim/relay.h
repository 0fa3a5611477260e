// A TCP relay on loopback between an MQTT client and its broker, standing in for what lies
// between them in real networks. It forwards the bytes of each connection both ways, and can
//   - hold each piece of traffic for a random time in [0, max_delay] before passing it on, in
//     order within each direction (a slow, jittery path: the soak uses it);
//   - insert raw bytes into what the broker sends to the client, between two of the broker's
//     packets (a broker that sends what the client never asked for, such as a publication larger
//     than the client's Maximum Packet Size).
//
// Thread-safety: every member may be called from any thread. One thread accepts connections and
// two threads serve each connection; the destructor stops and joins them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace oska::sim {

struct RelayOptions {
  int listen_port = 0;  // 0: the system picks one
  std::string upstream_host = "127.0.0.1";
  int upstream_port = 0;
  std::chrono::milliseconds max_delay{0};  // per piece of traffic, uniform in [0, max_delay]
  std::uint64_t seed = 1;
};

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Queues `bytes` for every open connection, to be sent to the client right after the broker's
  // next complete packet (or at once when none is partly sent). False when no connection is open.
  bool InjectToClient(std::string bytes);
  // Closes every open connection (both sides), as a network fault would.
  void DropConnections();

 private:
  struct Link;
  explicit Relay(RelayOptions options) : options_(std::move(options)) {}
  void AcceptLoop();

  const RelayOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards links_
  std::vector<std::shared_ptr<Link>> links_;
  std::thread accept_;
};

// An MQTT v5 PUBLISH packet at QoS 0 with no properties: what InjectToClient takes to hand a
// client a publication its broker never would.
std::string EncodePublishQos0(const std::string& topic, const std::string& payload);

}  // namespace oska::sim
