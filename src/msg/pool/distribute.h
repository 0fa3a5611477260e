// Distribute: the agent's dispatcher. One object, made once at start-up, that owns the store
// service, the broker session and router, the channels between the inbound callback and the
// consumers, the priority queue, the worker pool, the per-type running statistics, and the
// stages it wires together. Handlers see it as types::IEventPool, start-up and periodic tasks
// as types::IPool.
//
// The road of a task: the inbound callback (inbound.cpp) queues a publication for the inbound
// worker, which decodes it and offers it to msgChan_; a consumer (consumer.cpp) runs it through
// intake (intake.cpp), which persists, acknowledges and hands it to waitTaskChan_; the queue loop
// moves it through the priority queue onto a worker (consumer.cpp), whose result is sharded, stored
// and offered to respMsgChan_; a consumer then hands it to the delivery stage (delivery.h). The
// server's shard acknowledgements go to the acknowledgement stage (acknowledgement.h). What is
// left in the store is taken up again by the recovery stage (recovery.h).
//
// Thread-safety: every public operation may be called from any thread. mu_ guards the
// duplicate check, pushes onto the queue and the running-ID listing; it is never held across a
// channel operation or a publication. Each stage has its own lock for its own state. The state
// flags are atomics.
// Ownership: the dispatcher outlives every handler and task it starts; Release() ends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/priority_queue.h"
#include "base/random.h"
#include "base/timer.h"
#include "base/wait_group.h"
#include "base/worker_pool.h"
#include "config/options.h"
#include "log/audit.h"
#include "log/logger.h"
#include "mqtt/publication.h"
#include "mqtt/run.h"
#include "mqtt/session.h"
#include "mqtt/topic_router.h"
#include "msg/event/handler.h"
#include "msg/policy/policy.h"
#include "msg/pool/acknowledgement.h"
#include "msg/pool/delivery.h"
#include "msg/pool/events.h"
#include "msg/pool/inbound_worker.h"
#include "msg/pool/limits.h"
#include "msg/pool/liveness.h"
#include "msg/pool/message_channel.h"
#include "msg/pool/recovery.h"
#include "store/service.h"
#include "types/message.h"
#include "types/pool.h"
#include "utils/aes_cipher.h"
#include "utils/cache_stat.h"

namespace oska::pool {

// Orders the priority queue: larger Priority first.
struct byPriority {
  bool operator()(const types::MessageExtend& a, const types::MessageExtend& b) const {
    return a.Priority > b.Priority;
  }
};

// Submissions refused by the worker pool for overload since the last monitor pass.
class Stat {
 public:
  void SetCount() { count_.fetch_add(1); }
  std::uint64_t GetCount() const { return count_.load(); }
  std::uint64_t Reset() { return count_.exchange(0); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// The handler registry: built once, then published as a whole and read without locks.
using Registry = std::map<std::int64_t, std::shared_ptr<event::IEventHandler>>;

// What the dispatcher takes from outside, replaceable in tests.
struct Hooks {
  // Opens the store service in `dir` (db.path).
  std::function<base::Result<std::shared_ptr<store::Service>>(const std::string& dir,
                                                              const log::Logger& logger)>
      open_store;
  // Starts the broker session and waits for its first connection.
  std::function<base::Result<mqtt::RunResult>(
      const base::ContextPtr& ctx, const std::string& config_path,
      const config::AgentConfig& config, const log::Logger& logger)>
      run_session;
  // The local CVE-list refresh, run by the refresh loop; absent until that feature exists.
  std::function<void(const base::ContextPtr& ctx, const config::AgentOptions& options)> refresh_cve;
  // Builds the handler registry from the handlers' dependencies (pool and logger filled in);
  // the default makes every handler of the table. Tests register their own handlers here.
  std::function<Registry(const event::HandlerDeps& deps)> build_registry;
  // The command runner, roots and trust store handed to every handler; the system ones
  // (event::SystemHandlerDeps) when no runner is set. Pool, logger, clock and random are the
  // dispatcher's own.
  event::HandlerDeps handler_deps;
  base::Clock* clock = nullptr;    // the system clock when null
  base::Random* random = nullptr;  // the cryptographic source when null
  // Where task events are recorded (the audit trail); nothing is kept when null.
  std::shared_ptr<log::AuditSink> audit;
  // The host's task policy, asked before a task reaches its handler; every task may run when
  // null.
  std::shared_ptr<const policy::LocalPolicy> policy;
};

// The hooks of a real run: the LevelDB store and the broker session (password decrypted with
// `cipher`).
Hooks DefaultHooks(const utils::AESCipher* cipher);

// The default registry: one handler per row of the handler table, each made from `deps` (an
// absent pool yields no registry).
Registry registerHandler(const event::HandlerDeps& deps);

// One monitor pass as a pure function: the capacity to set (if any) for capacity C and
// overload count K.
std::optional<int> MonitorTarget(int capacity, std::uint64_t overloads);

// A received publication as the record the dispatcher stores (null for no publication), and a
// record as the publication the broker session sends.
types::PublishPtr ToPublish(const mqtt::Publication* publication);
mqtt::Publication ToPublication(const types::Publish& record);
// The same, taking over the record's payload instead of copying it.
mqtt::Publication ToPublication(types::Publish&& record);

class Distribute final : public types::IEventPool, public types::IPool {
 public:
  // Builds the dispatcher: opens the store, makes the channels, queue and worker pool, starts
  // the broker session and waits for its first connection (or `ctx`'s end).
  static base::Result<std::shared_ptr<Distribute>> newDistribute(
      const base::ContextPtr& ctx, int msg_chan_size, const std::string& config_path,
      const config::AgentOptions& options, const log::Logger& logger,
      const utils::AESCipher* cipher, Hooks hooks);

  ~Distribute() override;

  // types::IPool
  std::vector<std::string> GetRunningMsgIDs() override;
  base::Status Publish(const base::ContextPtr& ctx, const std::string& msg_id,
                       const types::Publish& publication) override;
  types::ErrorChannelPtr ReadErrChan() override { return errChan_; }
  void RegisterConsumerMust(const base::ContextPtr& ctx, int consumers) override;
  void RegisterEventMust() override;
  void RegisterRouterMust(const base::ContextPtr& ctx) override;
  void Release(const base::ContextPtr& ctx) override;
  void UnregisterHandler(const base::ContextPtr& ctx) override;

  // types::IEventPool
  base::Status BatchDeleteByPrefix(const std::string& prefix) override;
  base::Status BatchSaveMembers(const std::vector<types::MessageExtend>& members) override;
  void Delete(std::int64_t msg_type, const std::string& msg_id) override;
  const config::AgentOptions& GetAgentOptions() const override { return options_; }
  std::int64_t GetPoolCap() override;
  bool IsClosedErrChan() const override { return errChanState_.load() == 1; }
  types::ErrorChannelPtr WriteErrChan() override { return errChan_; }

  // Accessors.
  const utils::CacheStatMap& GetEventsCacheStat() const { return stats_; }
  int GetWaitingTask();
  std::string GetReturnTopic() const;
  const std::shared_ptr<MessageChannel>& MsgChan() const { return msgChan_; }
  bool IsClosedMsgChan() const { return msgChanState_.load() == 1; }
  bool IsClosedRespMsgChan() const { return respMsgChanState_.load() == 1; }
  bool IsClosedWaitTaskChan() const { return waitTaskChanState_.load() == 1; }
  std::optional<types::MessageExtend> IsCacheMsg(const types::MessageExtend& record);
  const std::shared_ptr<store::Service>& storeService() const { return storeService_; }
  // Read-only views for an operator's status request; none of them changes the pool or the
  // monitor's count the way GetPoolCap does.
  std::size_t QueueLength() const { return queue_.Size(); }
  int PoolCapacity() const { return pool_ ? pool_->Cap() : -1; }
  int PoolRunning() const { return pool_ ? pool_->Running() : -1; }
  std::optional<mqtt::LinkState> BrokerLink() const {
    return client_ ? client_->Link() : std::nullopt;
  }

  // The host's task policy as LocalPolicy::State gives it (a policy refusing nothing when the
  // dispatcher has none), for the operator's status view.
  nlohmann::ordered_json PolicyState() const;

  // Empty while the consumers and the queue loop are alive, none of them busy with one item for
  // longer than `limit`; otherwise what is wrong. For the service manager's watchdog.
  std::string WedgedLoop(std::chrono::nanoseconds limit) const;

  // The stages each message passes, and the points where a test can hold one.
  EventStream& Events() { return events_; }

  // The inbound callback of the agent's topic, run on the inbound worker (exposed for tests).
  void OnPublication(const mqtt::Publication& publication);

 private:
  // Tests drive single steps of intake without the consumers.
  friend class DistributeTestPeer;

  Distribute(const config::AgentOptions& options, const log::Logger& logger,
             const utils::AESCipher* cipher, Hooks hooks, int msg_chan_size);

  // inbound.cpp: envelopes, and shard acknowledgements handed to the acknowledgement stage.
  void processNoAckMsg(const mqtt::Publication& publication);
  void processAckMsg(const std::string& msg_id, const mqtt::Publication& publication);
  base::Status publishMessage(const base::ContextPtr& ctx, const mqtt::Publication& publication);

  // intake.cpp: duplicate check and message states.
  void handleStatus(const base::ContextPtr& ctx, types::MessageExtend record);
  void processUnsupportedMsgType(const types::MessageExtend& record);
  // Returns the stop flag and the record to go on with; on a stop, `why` (when given) is told
  // the audit trail's reason.
  std::pair<bool, types::MessageExtend> checkDuplicateMsg(const types::MessageExtend& record,
                                                          std::string_view* why = nullptr);
  // True (and logged once) when the record repeats a task taken on earlier whose record has
  // left the store: a captured publication sent again. Such a task is never run again.
  bool dropReplayedTask(const types::MessageExtend& record);
  // Remembers a task as taken on once its record is persisted.
  void rememberTakenOn(const types::MessageExtend& record);
  // `asked`: the record answers the server's resend of a task whose result is stored.
  std::pair<bool, types::MessageExtend> retry(types::MessageExtend record, int limit, bool asked,
                                              std::string_view* why = nullptr) REQUIRES(mu_);
  // Removes a task at the repeat limit, its shards first.
  std::pair<bool, types::MessageExtend> removeTask(types::MessageExtend record,
                                                   std::string_view* why) REQUIRES(mu_);
  // True while the broker session is between connections.
  bool sessionDown() const;
  void updateState(const base::ContextPtr& ctx, types::MessageExtend record);

  // consumer.cpp: consumers, queue loop and task execution.
  void distributeTask(const base::ContextPtr& ctx, int consumers);
  void startConsumer(int index, std::size_t slot, const base::ContextPtr& ctx);
  void startLoopQueue(std::size_t slot, const base::ContextPtr& ctx);
  base::Status enqueueMsg(const base::ContextPtr& ctx, types::MessageExtend record);
  // Enqueues a record from the wait channel; a refusal is logged (the record is parked).
  void takeIn(const base::ContextPtr& ctx, types::MessageExtend record);
  void dequeueMsg(const base::ContextPtr& ctx);
  void handleEvent(const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
                   const types::MessageExtend& record);
  base::Status submitTask(const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
                          const types::MessageExtend& record);
  void runTask(const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
               types::MessageExtend record);
  // True when the host's policy refuses the task; it is then answered with the refusal, which
  // goes the way of every result, and never reaches its handler.
  bool refuseByPolicy(const types::MessageExtend& record);
  // A result stored as shards: the task record to hand to delivery and the number of shards.
  struct StoredResult {
    types::MessageExtend last;
    std::size_t shards = 0;
  };
  // Cuts `result` (the answer to `record`) into shards and stores them; the task then waits for
  // delivery in state 3. Nothing when a step failed: the task is parked to run again and the
  // failure logged.
  std::optional<StoredResult> storeResult(const types::MessageExtend& record, std::string result,
                                          const log::Logger& log);
  // Offers a stored result to delivery; when the channel is full the retry ticker sends it.
  void handOver(types::MessageExtend last, const types::MessageExtend& record,
                const log::Logger& log);
  // Records the task as failed (state 1, out of the running cache) and logs `text`.
  void handleError(const std::string& text, types::MessageExtend record);
  // Parks a record in the store in state `state` and drops it from the running cache.
  void parkRecord(types::MessageExtend record, std::int64_t state);
  void monitorPass();

  // Hands a stored result to the delivery stage with its handler's way of sending.
  void handleResponse(const base::ContextPtr& ctx, const types::MessageExtend& record);

  // Starts the recovery stage's retry ticker and arms its refresh timer, each on a thread.
  void startRecovery(const base::ContextPtr& ctx);

  // consumer.cpp / delivery.cpp / recovery.cpp
  // Tests reach the worker body and the channels through this peer, to set up states (a full
  // result channel) that the public road cannot reach in bounded time.
  friend class ExecutionTestPeer;
  // end of consumer.cpp / delivery.cpp / recovery.cpp

  std::shared_ptr<event::IEventHandler> getHandler(std::int64_t type) const;
  // Records one task event in the audit trail.
  void audit(const log::AuditEvent& event) { audit_->Record(event); }
  // Runs `body` as a long-running loop named `name`: an escaping exception is logged as
  // "panic during NAME recover:..." with its stack trace and ends only that loop.
  void Guarded(const char* name, const std::function<void()>& body);

  std::unique_ptr<base::WorkerPool> pool_;
  std::shared_ptr<MessageChannel> msgChan_;
  std::shared_ptr<MessageChannel> waitTaskChan_;
  std::shared_ptr<MessageChannel> respMsgChan_;
  std::once_flag once_;
  std::atomic<std::int32_t> msgChanState_{0};
  std::atomic<std::int32_t> respMsgChanState_{0};
  std::atomic<std::int32_t> waitTaskChanState_{0};
  std::atomic<std::int32_t> errChanState_{0};
  base::WaitGroup wg_;
  std::shared_ptr<store::Service> storeService_;
  // Apply the publications on the agent's topic (OnPublication) off the client's delivery
  // thread: tasks on one, the server's shard acknowledgements on the other, so that a store
  // slow to apply an acknowledgement never holds up a task. Stopped by Release before the store
  // closes.
  std::unique_ptr<InboundWorker> inbound_;
  std::unique_ptr<InboundWorker> acks_;
  config::AgentOptions options_;
  base::PriorityQueue<types::MessageExtend, byPriority> queue_{kQueueCapacity};
  // When the queue loop's last pass over the queue ended; touched by that loop only.
  std::optional<base::MonoTime> lastQueuePass_;
  base::Mutex mu_;
  std::shared_ptr<mqtt::ConnectionManager> client_;
  std::shared_ptr<mqtt::TopicRouter> router_;
  types::ErrorChannelPtr errChan_;
  Stat stat_;
  log::Logger agentLog_;

  const utils::AESCipher* const cipher_;
  Hooks hooks_;
  base::Clock& clock_;
  base::Random& random_;
  utils::CacheStatMap stats_;
  std::atomic<std::shared_ptr<const Registry>> registry_;
  LoopLiveness liveness_;
  EventStream events_;
  std::shared_ptr<log::AuditSink> audit_;
  // The acknowledgement stage: the server's confirmations of result shards.
  std::unique_ptr<Acknowledgement> acknowledgement_;
  // The delivery stage: stored results published.
  std::unique_ptr<Delivery> delivery_;
  // The recovery stage: what the store still holds, fed back into intake.
  std::unique_ptr<Recovery> recovery_;
  // Threads of the consumers, queue loop, monitor and retry tasks; joined by Release. Started
  // only from RegisterConsumerMust, which returns before Release is called.
  std::vector<std::thread> threads_;
  // Ends the context the started tasks run under; set by RegisterConsumerMust, so that Release
  // stops them even when the caller's context is still running.
  base::CancelFunc cancelRun_;
  // Serialises the joining of threads_ when Release runs on two threads at once.
  base::Mutex joinMu_;
};

}  // namespace oska::pool
