// The dispatcher's set-up, handler registry, pool monitor, accessors and shutdown.

#include "msg/pool/distribute.h"

#include "msg/pool/limits.h"
#include "utils/command_runner.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/guard.h"
#include "base/paths.h"
#include "mqtt/run.h"
#include "msg/event/event.h"
#include "msg/event/handlers/handlers.h"
#include "utils/command_runner.h"

namespace oska::pool {
namespace {

constexpr int kInitialPoolCap = 100;
constexpr int kMaxPoolCap = 200;
constexpr std::uint64_t kOverloadThreshold = 20;
constexpr std::size_t kRespChanSize = 100;
constexpr std::size_t kWaitTaskChanSize = 50;
constexpr auto kCacheSweepInterval = std::chrono::minutes(20);

}  // namespace

Hooks DefaultHooks(const utils::AESCipher* cipher) {
  Hooks hooks;
  hooks.open_store = [](const std::string& dir, const log::Logger& logger) {
    // The template's /opt/oska-agent paths follow the install root, as the log path does.
    return store::Service::RegisterCacheMust(std::nullopt, kCacheSweepInterval,
                                             base::RelocateAgentPath(dir).string(), logger);
  };
  hooks.run_session = [cipher](const base::ContextPtr& ctx, const std::string& config_path,
                               const config::AgentConfig& config, const log::Logger& logger) {
    mqtt::RunOptions options;
    if (cipher != nullptr) {
      options.decrypt_password = [cipher](const std::string& encrypted) {
        return cipher->Decrypt(encrypted);
      };
    }
    return mqtt::Run(ctx, config_path, config, logger, options);
  };
  hooks.build_registry = registerHandler;
  return hooks;
}

Registry registerHandler(const event::HandlerDeps& deps) {
  Registry registry;
  if (deps.pool == nullptr) return registry;
  for (const auto& row : event::handlers::HandlerFactories()) {
    // Reading the capacity runs a monitor pass; the bare handler carries no capacity field.
    const std::int64_t cap = row.bare ? 0 : deps.pool->GetPoolCap();
    registry.emplace(row.code, event::handlers::MakeHandler(row, deps, cap));
  }
  return registry;
}

std::optional<int> MonitorTarget(int capacity, std::uint64_t overloads) {
  if (capacity > kMaxPoolCap) return kMaxPoolCap;
  if (overloads > kOverloadThreshold) return capacity + 2;
  if (overloads > 0) return std::nullopt;
  // Idle: shrink by one, but never to the initial size itself, so an idle pool settles one
  // above it and a pool at the initial size stays there.
  const int next = std::max(capacity - 1, kInitialPoolCap);
  if (next == kInitialPoolCap) return std::nullopt;
  return next;
}

Distribute::Distribute(const config::AgentOptions& options, const log::Logger& logger,
                       const utils::AESCipher* cipher, Hooks hooks, int msg_chan_size)
    : msgChan_(std::make_shared<MessageChannel>(static_cast<std::size_t>(msg_chan_size))),
      waitTaskChan_(std::make_shared<MessageChannel>(kWaitTaskChanSize)),
      respMsgChan_(std::make_shared<MessageChannel>(kRespChanSize)),
      options_(options),
      errChan_(std::make_shared<base::Channel<base::Error>>(0)),
      agentLog_(logger),
      cipher_(cipher),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock != nullptr ? *hooks_.clock : base::SystemClock()),
      random_(hooks_.random != nullptr ? *hooks_.random : base::CryptoRandom()),
      audit_(hooks_.audit ? hooks_.audit : log::NoAudit()) {}

Distribute::~Distribute() {
  // A dispatcher that was never released (a failed start-up) still ends what it holds.
  Release(base::Context::Background());
}

base::Result<std::shared_ptr<Distribute>> Distribute::newDistribute(
    const base::ContextPtr& ctx, int msg_chan_size, const std::string& config_path,
    const config::AgentOptions& options, const log::Logger& logger, const utils::AESCipher* cipher,
    Hooks hooks) {
  if (msg_chan_size < 0) {
    return base::Error(fmt::format("invalid parameters: msgChSize={}", msg_chan_size));
  }
  if (!hooks.build_registry) hooks.build_registry = registerHandler;
  if (!hooks.open_store || !hooks.run_session) {
    Hooks defaults = DefaultHooks(cipher);
    if (!hooks.open_store) hooks.open_store = std::move(defaults.open_store);
    if (!hooks.run_session) hooks.run_session = std::move(defaults.run_session);
  }
  static const config::AgentConfig kNoConfig;
  const config::AgentConfig& config = options.AgentConfig ? *options.AgentConfig : kNoConfig;
  const std::string db_path = config.Db ? config.Db->Path : std::string();

  auto store = hooks.open_store(db_path, logger);
  if (!store.ok()) {
    logger.Errorf("create db err:{}", store.error());
    return store.error();
  }

  std::shared_ptr<Distribute> d(
      new Distribute(options, logger, cipher, std::move(hooks), msg_chan_size));
  d->storeService_ = std::move(*store);
  d->acknowledgement_ =
      std::make_unique<Acknowledgement>(d->storeService_, d->events_, d->audit_, d->agentLog_);
  Distribute* raw = d.get();
  d->delivery_ = std::make_unique<Delivery>(Delivery::Wiring{
      .store = d->storeService_,
      .acknowledgement = d->acknowledgement_.get(),
      .events = &d->events_,
      .audit = d->audit_,
      .submit = [raw](std::function<void()> job) -> base::Status {
        if (!raw->pool_) return base::Error(std::string(kPoolMissingText));
        auto status = raw->pool_->Submit(std::move(job));
        if (!status.ok() && status.error().Is(base::kPoolOverloadText)) raw->stat_.SetCount();
        return status;
      },
      .publish =
          [raw](const base::ContextPtr& c, const std::string& msg_id,
                const types::Publish& publication) { return raw->Publish(c, msg_id, publication); },
      .log = d->agentLog_});
  d->recovery_ = std::make_unique<Recovery>(
      Recovery::Wiring{.store = d->storeService_,
                       .intake = d->msgChan_,
                       .intake_closed = [raw] { return raw->IsClosedMsgChan(); },
                       .waiting = [raw] { return raw->GetWaitingTask(); },
                       .refresh =
                           [raw](const base::ContextPtr& c) {
                             if (raw->hooks_.refresh_cve) raw->hooks_.refresh_cve(c, raw->options_);
                           },
                       .clock = &d->clock_,
                       .random = &d->random_,
                       .log = d->agentLog_});
  d->inbound_ = std::make_unique<InboundWorker>(
      [raw = d.get()](const mqtt::Publication& p) { raw->OnPublication(p); },
      [log = d->agentLog_](const std::string& what, const std::string& stack) {
        log.Errorf("panic during processMsg recover:{},stackTrace:{}", what, stack);
      },
      d->agentLog_);
  d->acks_ = std::make_unique<InboundWorker>(
      [raw = d.get()](const mqtt::Publication& p) { raw->OnPublication(p); },
      [log = d->agentLog_](const std::string& what, const std::string& stack) {
        log.Errorf("panic during processAck recover:{},stackTrace:{}", what, stack);
      },
      d->agentLog_, InboundWorker::kAckMaxBytes);
  if (!config_path.empty()) d->options_.Config = config_path;

  base::WorkerPoolOptions pool_options;
  pool_options.capacity = kInitialPoolCap;
  pool_options.max_blocking = kMaxBlockingSubmitters;
  pool_options.panic_handler = [log = d->agentLog_](const std::string& what,
                                                    const std::string& stack) {
    log.Errorf("panic during worker recover:{},stackTrace:{}", what, stack);
  };
  auto pool = base::WorkerPool::Create(std::move(pool_options));
  if (!pool.ok()) return pool.error();  // `d` closes the store as it goes
  d->pool_ = std::move(*pool);

  auto session = d->hooks_.run_session(ctx, config_path, config, logger);
  if (!session.ok()) {
    logger.Errorf("mqtt run err:{}", session.error());
    return session.error();
  }
  d->client_ = session->session;
  d->router_ = session->router;
  return d;
}

void Distribute::RegisterEventMust() {
  base::MutexLock lock(mu_);
  event::HandlerDeps deps =
      hooks_.handler_deps.runner ? hooks_.handler_deps : event::SystemHandlerDeps();
  deps.pool = this;
  deps.agent_log = agentLog_;
  deps.clock = &clock_;
  deps.random = &random_;
  auto registry = hooks_.build_registry ? hooks_.build_registry(deps) : registerHandler(deps);
  registry_.store(std::make_shared<const Registry>(std::move(registry)));
  // The statistics are read without a lock by the running tasks, so their shape is made once;
  // a second registration must not reset counts that workers are changing.
  if (stats_.empty()) stats_ = event::NewCacheStatMap();
}

std::shared_ptr<event::IEventHandler> Distribute::getHandler(std::int64_t type) const {
  auto registry = registry_.load();
  if (!registry) return nullptr;
  auto it = registry->find(type);
  return it == registry->end() ? nullptr : it->second;
}

void Distribute::RegisterConsumerMust(const base::ContextPtr& ctx, int consumers) {
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  cancelRun_ = cancel;
  distributeTask(run_ctx, consumers);
  if (auto s = recovery_->Pass(); !s.ok()) {
    agentLog_.Fatalf("load msg from db error: {}", s.error());
  }
  startRecovery(run_ctx);
}

void Distribute::startRecovery(const base::ContextPtr& ctx) {
  wg_.Add(1);
  threads_.emplace_back([this, ctx] {
    base::DoneOnExit done(wg_);
    Guarded("tickerRetry", [&] { recovery_->RunTicker(ctx); });
  });
  wg_.Add(1);
  threads_.emplace_back([this, ctx] {
    base::DoneOnExit done(wg_);
    Guarded("refresh", [&] { recovery_->ArmRefresh(ctx); });
  });
}

std::int64_t Distribute::GetPoolCap() {
  if (!pool_) {
    agentLog_.Error(kPoolMissingText);
    return -1;
  }
  const int capacity = pool_->Cap();
  const std::uint64_t overloads = stat_.Reset();
  const auto target = MonitorTarget(capacity, overloads);
  if (!target) return capacity;
  pool_->Tune(*target);
  // The cap to 200 reports the capacity found; a resize by the counter reports the new one.
  if (capacity > kMaxPoolCap) return capacity;
  return pool_->Cap();
}

std::string Distribute::WedgedLoop(std::chrono::nanoseconds limit) const {
  return liveness_.Wedged(clock_.Now(), limit);
}

nlohmann::ordered_json Distribute::PolicyState() const {
  if (hooks_.policy) return hooks_.policy->State();
  return policy::PolicyState{}.ToJson(base::AgentPath(policy::kPolicyPath));
}

int Distribute::GetWaitingTask() {
  if (!pool_) {
    agentLog_.Error(kPoolMissingText);
    return -1;
  }
  return pool_->Waiting();
}

std::string Distribute::GetReturnTopic() const {
  if (!options_.AgentConfig || !options_.AgentConfig->Mqtt) return "";
  return options_.AgentConfig->Mqtt->ReturnTopic;
}

std::vector<std::string> Distribute::GetRunningMsgIDs() {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [type, stat] : stats_) {
    if (!stat) continue;
    auto part = stat->GetMessageIDs();
    ids.insert(ids.end(), part.begin(), part.end());
  }
  return ids;
}

std::optional<types::MessageExtend> Distribute::IsCacheMsg(const types::MessageExtend& record) {
  if (!storeService_) return std::nullopt;
  return storeService_->Get(record.MsgType, record.MsgKey);
}

void Distribute::Delete(std::int64_t msg_type, const std::string& msg_id) {
  storeService_->Delete(msg_type, msg_id);
}

base::Status Distribute::BatchSaveMembers(const std::vector<types::MessageExtend>& members) {
  return storeService_->BatchSaveMembers(members);
}

base::Status Distribute::BatchDeleteByPrefix(const std::string& prefix) {
  return storeService_->BatchDeleteByPrefix(prefix);
}

void Distribute::Guarded(const char* name, const std::function<void()>& body) {
  base::RunGuarded(body, [this, name](const std::string& what, const std::string& stack) {
    agentLog_.Errorf("panic during {} recover:{},stackTrace:{}", name, what, stack);
  });
}

// How long Release waits for running workers before it disconnects and closes the store.
constexpr std::chrono::seconds kReleaseWorkerWait{10};

void Distribute::Release(const base::ContextPtr& ctx) {
  std::call_once(once_, [&] {
    // A thread held at a test's hold point must not keep the tasks from ending.
    events_.ReleaseAll();
    // The tasks leave first, so that none of them meets a closed channel or store mid-step.
    if (cancelRun_) cancelRun_();
    msgChanState_.store(1);
    msgChan_->Close();
    respMsgChanState_.store(1);
    respMsgChan_->Close();
    waitTaskChanState_.store(1);
    waitTaskChan_->Close();
    errChanState_.store(1);
    errChan_->Close();
    if (pool_) {
      pool_->Release();
      // Running work was told to stop; give it a bounded time to store or deliver what it has
      // before the session and the store go away under it.
      // A package transaction is never cut: its task waits for it and answers its real outcome,
      // for as long as the service manager gives the stop.
      bool ended = pool_->WaitAllEnded(kReleaseWorkerWait);
      while (!ended && utils::PackageCommandsRunning() > 0) {
        utils::WaitPackageCommands(kReleaseWorkerWait);
        ended = pool_->WaitAllEnded(kReleaseWorkerWait);
      }
      if (!ended) {
        agentLog_.Warnf("workers still running after {}s, releasing anyway",
                        kReleaseWorkerWait.count());
      }
    }
    if (client_) {
      if (auto s = client_->Disconnect(ctx); !s.ok()) {
        agentLog_.Errorf("mqtt disconnect err:{}", s.error());
      }
    }
    // No acknowledgement arrives once the session is gone; the queued ones are applied while
    // the store is still open.
    if (inbound_) inbound_->Stop();
    if (acks_) acks_->Stop();
    if (storeService_) {
      if (auto s = storeService_->Release(); !s.ok()) {
        agentLog_.Errorf("store release err:{}", s.error());
      }
      agentLog_.Debug("db release");
    }
    if (recovery_) recovery_->Stop();
  });
  wg_.Wait();
  base::MutexLock lock(joinMu_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  agentLog_.Debug("db release complete");
}

}  // namespace oska::pool
