// InboundWorker: takes publications on the agent's topic (tasks, or the server's shard
// acknowledgements: the dispatcher keeps one worker for each) off the MQTT client's only delivery
// thread and applies them on a thread of
// its own, one at a time in arrival order. A task is decrypted and its envelope read, an
// acknowledgement touches the store; while the client's thread did either, no other publication
// was delivered, its keep-alive answers stalled and the publications of result shards waited for
// their acknowledgements from the broker. Post only queues.
//
// The queue is bounded by bytes (each publication costs its payload, topic and properties and a
// fixed overhead, so that a flood of empty acknowledgements is bounded too). A publication that
// would take the queue past the bound is dropped: the broker has it as delivered, so a dropped
// task is not acknowledged and the server sends it again, and a dropped acknowledgement leaves
// its shard stored, to be sent again on a later pass and acknowledged again. One warning line
// marks the start of a run of drops and one more its end with the count. An empty queue takes
// any publication, however large, so the bound never refuses one the session accepted alone.
//
// Stop applies what is queued and ends the thread; publications posted after Stop are dropped.
//
// Ownership: the owner stops it before the store it writes to is closed; the destructor stops.
// Thread-safety: Post and Stop may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "log/logger.h"
#include "mqtt/publication.h"

namespace oska::pool {

class InboundWorker {
 public:
  using Apply = std::function<void(const mqtt::Publication&)>;
  using OnPanic = std::function<void(const std::string&, const std::string&)>;

  // Twice the largest packet the session takes: one publication being applied and one as large
  // waiting do not meet the bound.
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{2} * mqtt::kMaxInboundPacketBytes;
  // For shard acknowledgements, which carry no payload: some thirty thousand of them.
  static constexpr std::size_t kAckMaxBytes = std::size_t{16} << 20;

  // `apply` runs on the worker's thread for each posted publication; an exception it throws is
  // reported through `on_panic` and the worker goes on with the next one.
  InboundWorker(Apply apply, OnPanic on_panic, log::Logger logger,
                std::size_t max_bytes = kDefaultMaxBytes);
  InboundWorker(const InboundWorker&) = delete;
  InboundWorker& operator=(const InboundWorker&) = delete;
  ~InboundWorker();

  // Queues `publication`; false when it was dropped (the bound, or after Stop).
  bool Post(mqtt::Publication publication);
  void Stop();

  // Bytes of the publications queued and not yet taken up.
  std::size_t QueuedBytes();
  // Publications dropped at the bound since the start.
  std::uint64_t Dropped();

 private:
  struct Item {
    mqtt::Publication publication;
    std::size_t bytes = 0;
  };
  void Run();

  const Apply apply_;
  const OnPanic on_panic_;
  const log::Logger logger_;
  const std::size_t max_bytes_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropping_run_ GUARDED_BY(mu_) = 0;  // drops since the last publication taken
  bool stopping_ GUARDED_BY(mu_) = false;
  base::Mutex join_mu_;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace oska::pool
