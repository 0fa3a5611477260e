// The dispatcher's execution side end to end: tasks sent by a server client over a real
// mosquitto broker, run by test handlers, their results stored in a real LevelDB and published
// back; the queue pace and the retry ticker driven through a stepped clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/random.h"
#include "config/options.h"
#include "mqtt/broker_url.h"
#include "mqtt/run.h"
#include "mqtt/session.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/policy/policy.h"
#include "msg/pool/distribute.h"
#include "msg/pool/shading.h"
#include "store/service.h"
#include "support/handler_kit.h"
#include "support/handler_rows.h"
#include "support/log_capture.h"
#include "support/mosquitto_fixture.h"
#include "support/scoped.h"
#include "support/server_side.h"
#include "support/store_faults.h"
#include "utils/aes_cipher.h"

namespace oska::pool {

// Reaches the worker body and the result channel, to build a full channel without having to
// keep every consumer busy.
class ExecutionTestPeer {
 public:
  static MessageChannel& RespChan(Distribute& d) { return *d.respMsgChan_; }
  // Records taken in and waiting to run: in the wait channel or the priority queue. Between two
  // steps of the fake clock records only move from the one to the other.
  static std::size_t Waiting(Distribute& d) { return d.waitTaskChan_->Size() + d.queue_.Size(); }
  static void RunTask(Distribute& d, const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
                      const types::MessageExtend& record) {
    d.runTask(ctx, fn, record);
  }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LogCapture;
using testing::MosquittoBroker;

constexpr auto kWait = seconds(20);
constexpr auto kPace = milliseconds(500);
constexpr auto kTick = seconds(20);

// Opens when told; a wait also ends with its context.
class Gate {
 public:
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  void Wait(const base::ContextPtr& ctx) {
    auto id = ctx->OnDone([this] {
      base::MutexLock lock(mu_);
      cv_.SignalAll();
    });
    {
      const auto until = std::chrono::steady_clock::now() + kWait;
      base::MutexLock lock(mu_);
      while (!open_ && !ctx->Done()) {
        if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) break;
      }
    }
    ctx->RemoveOnDone(id);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

using Work =
    std::function<base::Result<std::string>(const base::ContextPtr&, const types::MessageExtend&)>;
using Send = std::function<base::Status(const base::ContextPtr&, const types::MessageExtend&)>;

// What the test handlers do, per message ID, and what they were asked to do.
class Script {
 public:
  void Set(const std::string& id, Work work) {
    base::MutexLock lock(mu_);
    work_[id] = std::move(work);
  }

  base::Result<std::string> Run(const base::ContextPtr& ctx, const types::MessageExtend& rec) {
    Work work;
    {
      base::MutexLock lock(mu_);
      calls_.push_back(rec.MsgKey);
      cv_.SignalAll();
      if (auto it = work_.find(rec.MsgKey); it != work_.end()) work = it->second;
    }
    if (work) return work(ctx, rec);
    return ResultOf(rec, "done");
  }

  // Replaces the dispatcher's own delivery of each shard.
  void SetSend(Send send) {
    base::MutexLock lock(mu_);
    send_ = std::move(send);
  }
  Send GetSend() {
    base::MutexLock lock(mu_);
    return send_;
  }

  static std::string ResultOf(const types::MessageExtend& rec, const std::string& data) {
    types::Result r;
    r.Code = 0;
    r.Content = "ok";
    r.Data = data;
    r.UUID = "agent-1";
    r.MsgId = rec.MsgKey;
    r.Type = rec.MsgType;
    return types::Marshal(r);
  }

  std::vector<std::string> Calls() {
    base::MutexLock lock(mu_);
    return calls_;
  }
  int Runs(const std::string& id) {
    base::MutexLock lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), id));
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, Work> work_ GUARDED_BY(mu_);
  Send send_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// A handler of one type that follows the agent's start rules and does what the script says.
class TestHandler : public event::IEventHandler {
 public:
  TestHandler(std::int64_t type, Script* script) : type_(type), script_(script) {}
  types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                               const types::MessageExtend&) override {
    types::ExecutorTask task;
    Script* script = script_;
    task.HandlerEventFunc = [script](const base::ContextPtr& ctx, const types::MessageExtend& rec) {
      return script->Run(ctx, rec);
    };
    task.RespFunc = script->GetSend();
    task.IsRunning = event::IsRunning(stats, type_);
    task.HasConflictEvent =
        event::HasConflictEvent(stats, type_, testing::DeclaredConflictRule(type_));
    return task;
  }

 private:
  const std::int64_t type_;
  Script* const script_;
};

// The store announces nothing; its records are polled for a bounded time.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds t = kWait) {
  return oska::testing::Eventually(cond, t);
}

struct AgentSetup {
  bool cipher = false;
  std::uint64_t mtu = 32;
  bool start_consumers = true;
  // The store writes through env_ and reads through reads_, where faults can be armed.
  bool faulty_store = false;
  std::shared_ptr<const policy::LocalPolicy> policy;
};

class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.error().text();
    broker_ = std::move(*broker);
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("oska-exec-{}-{}", ::getpid(), counter_++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  }

  void TearDown() override {
    // The agent's own account of what happened, for a failed test.
    if (HasFailure()) {
      for (const auto& e : logs_.Entries()) {
        const std::string* id = e.Find("messageId");
        std::cerr << "  [" << log::LevelName(e.level) << "] [" << (id ? *id : "") << "] "
                  << e.message.substr(0, 200) << "\n";
      }
    }
    if (dispatcher_) dispatcher_->Events().ReleaseAll();
    if (cancel_) cancel_();
    if (dispatcher_) dispatcher_->Release(base::Context::Background());
    dispatcher_.reset();
    if (server_) (void)server_->Disconnect(base::Context::Background());
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(AgentSetup setup = {}) {
    setup_ = setup;
    options_.Config = (dir_ / "agent.yaml").string();
    options_.AgentConfig = testing::AgentConfigFor(*broker_, {.uuid = "agent-1",
                                                              .db_path = dir_,
                                                              .cipher = setup.cipher,
                                                              .shading_mtu = setup.mtu,
                                                              .return_topic = "server/return"});

    if (setup.cipher) {
      auto cipher = utils::AESCipher::Create(
          utils::PayloadKey("0123456789abcdef0123456789abcdef", "fedcba9876543210"));
      ASSERT_TRUE(cipher.ok());
      cipher_.emplace(*cipher);
    }

    StartServer();

    Hooks hooks;
    hooks.open_store =
        [this, setup](const std::string& dir,
                      const log::Logger& logger) -> base::Result<std::shared_ptr<store::Service>> {
      if (!setup.faulty_store) {
        return store::Service::RegisterCacheMust(std::nullopt, std::chrono::minutes(20), dir,
                                                 logger);
      }
      auto db = store::db::Open(dir, logger, {.env = &env_});
      if (!db.ok()) return db.error();
      auto reads = std::make_unique<testing::ReadFaults>(std::move(db).value());
      reads_ = reads.get();
      return std::make_shared<store::Service>(
          std::make_unique<store::RunningCache>(std::nullopt, std::chrono::minutes(20),
                                                base::SystemClock(), logger),
          std::move(reads), logger);
    };
    hooks.run_session = [this](const base::ContextPtr& ctx, const std::string& path,
                               const config::AgentConfig& config, const log::Logger& logger) {
      mqtt::RunOptions o;
      o.random = &random_;
      o.backoff = testing::FastBackoff();
      o.subscribe_pause = milliseconds(50);
      return mqtt::Run(ctx, path, config, logger, o);
    };
    hooks.build_registry = [this](const event::HandlerDeps&) {
      Registry r;
      for (const auto& e : event::kEventNames) {
        r[e.code] = std::make_shared<TestHandler>(e.code, &script_);
      }
      return r;
    };
    hooks.clock = &clock_;
    hooks.random = &random_;
    hooks.policy = setup.policy;

    auto d = Distribute::newDistribute(ctx_, 1, options_.Config, options_, logs_.logger(),
                                       cipher_ ? &*cipher_ : nullptr, hooks);
    ASSERT_TRUE(d.ok()) << d.error().text();
    dispatcher_ = *d;
    dispatcher_->Events().Listen();
    dispatcher_->RegisterEventMust();
    dispatcher_->RegisterRouterMust(ctx_);
    if (setup.start_consumers) StartConsumers();
  }

  void StartConsumers() {
    dispatcher_->RegisterConsumerMust(ctx_, 5);
    // The retry ticker must be asleep before time moves, or a pass would pass it by. The queue
    // loop sleeps only while it holds work; Step waits for that sleep.
    ASSERT_TRUE(clock_.WaitEntered(kRetrySleep, 1, kWait));
  }

  void StartServer() {
    server_ = testing::StartServerSession(*broker_, "server/return", inbox_, ctx_);
    ASSERT_NE(server_, nullptr);
  }

  // Publishes a task of `type` to the agent and waits until intake has handed it on to the
  // queue loop.
  // The loop may take it from there at once (when idle) or after its pace; meanwhile the loop
  // moves other records, so no count of what waits taken before the sending tells the two apart.
  void SendTask(std::int64_t type, const std::string& id) {
    const std::size_t acked = Events().Count(Stage::kAcknowledged, id);
    const std::size_t queued = Events().Count(Stage::kQueued, id);
    PublishTask(type, id);
    ASSERT_TRUE(Eventually([&] {
      return Events().Count(Stage::kQueued, id) > queued ||
             (Events().Count(Stage::kAcknowledged, id) > acked &&
              dispatcher_->storeService()->Get(type, id).has_value() &&
              ExecutionTestPeer::Waiting(*dispatcher_) > 0);
    })) << id;
  }
  // Publishes a task (a first sending or the server's resend) without waiting for intake.
  void PublishTask(std::int64_t type, const std::string& id) {
    const std::string body = fmt::format(R"({{"messageId":"{}"}})", id);
    std::string payload = fmt::format("{:08d}{:04d}{}", body.size(), type, body);
    if (cipher_) payload = *cipher_->Encrypt(payload);
    mqtt::Publication p;
    p.qos = 1;
    p.topic = "agent/agent-1";
    p.payload = std::make_shared<const std::string>(payload);
    p.properties.user_properties = {{"messageId", id}, {"tag", "t-" + id}};
    ASSERT_TRUE(server_->Publish(ctx_, p).ok());
  }
  EventStream& Events() { return dispatcher_->Events(); }
  bool WaitEvent(Stage stage, const std::string& id, std::size_t count = 1,
                 milliseconds t = kWait) {
    return Events().WaitFor(stage, id, count, t);
  }

  void AckShard(const std::string& id, const std::string& seq) {
    ASSERT_TRUE(SendAck(id, seq).ok());
  }
  base::Status SendAck(const std::string& id, const std::string& seq) {
    mqtt::Publication p;
    p.qos = 1;
    p.topic = "agent/agent-1";
    p.properties.user_properties = {{"ACK", "1"}, {"messageId", id}, {"seq", seq}};
    auto sent = server_->Publish(ctx_, p);
    if (!sent.ok()) return sent.error();
    return base::Ok();
  }

  // One step of the queue loop: once it sleeps its pace, 500 ms, then wait until it sleeps
  // again or has nothing left to pace. False (time unmoved) when it did not sleep: idle, the
  // loop waits for a task instead.
  bool Step() {
    const int e = clock_.Entered(kQueueSleep);
    if (!Eventually([&] { return clock_.Sleepers(kQueueSleep) > 0; }, milliseconds(100))) {
      return false;
    }
    clock_.Advance(kPace);
    elapsed_ += kPace;
    Eventually(
        [&] {
          return clock_.Entered(kQueueSleep) > e || ExecutionTestPeer::Waiting(*dispatcher_) == 0;
        },
        seconds(2));
    return true;
  }

  // Steps the queue loop until `done`, never reaching the next retry tick. Steps are spaced by a
  // moment of real time, in which intake (which waits on the broker) can catch up; otherwise the
  // steps up to the tick would be spent before a record has even reached the queue. A loop left
  // idle that long has nothing more to do.
  bool Pump(const std::function<bool()>& done) {
    for (int idle = 0; !done() && elapsed_ + kPace < next_tick_ && idle < 50;) {
      if (!Step()) ++idle;
      Eventually(done, milliseconds(25));
    }
    return Eventually(done);
  }

  // Moves time to the next retry tick and waits until that pass has ended.
  void RetryPass() {
    const int e = clock_.Entered(kRetrySleep);
    const auto d = next_tick_ - elapsed_;
    clock_.Advance(d);
    elapsed_ = next_tick_;
    next_tick_ += kTick;
    ASSERT_TRUE(clock_.WaitEntered(kRetrySleep, e + 1, kWait));
  }

  // Brings the broker back after an outage and waits until both sessions are subscribed again
  // and the agent counts as connected; then a pass sends the stored result of `id`, all of it.
  void SendAfterTheBrokerIsBack(const std::string& id) {
    ASSERT_TRUE(broker_->Restart().ok());
    ASSERT_TRUE(broker_->WaitForLog("Received SUBSCRIBE from agent-1", 2, kWait));
    ASSERT_TRUE(broker_->WaitForLog("Received SUBSCRIBE from test-server", 2, kWait));
    // A pass while the session still counts as down leaves the result for the next one.
    ASSERT_TRUE(Eventually([&] {
      auto link = dispatcher_->BrokerLink();
      return link && link->state == "connected";
    }));
    RetryPass();
    const std::size_t n = StoredShards(id).size();
    ASSERT_GE(n, 1u);
    ASSERT_TRUE(inbox_.WaitShards(id, n));
    ASSERT_TRUE(Eventually([&] { return Parked(id, types::MSG_SENDING_RESULT_OK); }));
  }

  std::optional<types::MessageExtend> Stored(const std::string& id) {
    auto r = dispatcher_->storeService()->LoadMsgFromDB(event::SCRIPT, id);
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  bool Cached(const std::string& id) {
    return dispatcher_->storeService()->Get(event::SCRIPT, id).has_value();
  }
  std::map<std::string, types::MessageExtend> StoredShards(const std::string& id) {
    auto r = dispatcher_->storeService()->BatchGetByPrefix(store::MemberPrefix(id));
    return r.ok() ? *r : std::map<std::string, types::MessageExtend>{};
  }
  // Parked: in the store in `state` and out of the running cache.
  bool Parked(const std::string& id, std::int64_t state) {
    auto r = Stored(id);
    return r && r->State == state && !Cached(id);
  }
  std::uint64_t RunningCount(std::int64_t type) {
    return dispatcher_->GetEventsCacheStat().at(type)->Count();
  }

  // The result text as the server rebuilds it from the shards, in seq order.
  std::string Reassemble(const std::vector<mqtt::Publication>& shards) {
    std::map<int, std::string> by_seq;
    for (const auto& p : shards) {
      std::string piece = *p.payload;
      if (cipher_) piece = *cipher_->Decrypt(piece);
      by_seq[std::stoi(p.properties.UserProperty("seq"))] = piece;
    }
    std::string out;
    for (auto& [seq, piece] : by_seq) out += piece;
    return out;
  }

  static inline int counter_ = 0;
  std::unique_ptr<MosquittoBroker> broker_;
  std::filesystem::path dir_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Steps the queue loop (its 500 ms pace) and the retry ticker (20 s) one pass at a time.
  base::FakeClock clock_;
  base::SeededRandom random_{7};
  LogCapture logs_;
  Script script_;
  testing::Inbox inbox_;
  AgentSetup setup_;
  config::AgentOptions options_;
  std::optional<utils::AESCipher> cipher_;
  std::unique_ptr<mqtt::Session> server_;
  // The file layer of a faulty store; outlives the dispatcher, whose store writes through it.
  testing::FaultEnv env_;
  std::shared_ptr<Distribute> dispatcher_;
  testing::ReadFaults* reads_ = nullptr;  // owned by the dispatcher's store
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::nanoseconds next_tick_{kTick};
};

class RoundTripTest : public ExecutionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, ResultArrivesInShardsAndAcknowledgementsEmptyTheStore) {
  Start({.cipher = GetParam(), .mtu = 40});
  const std::string result = Script::ResultOf({}, "line one\nline two: 中文 and more");
  script_.Set("m1", [&](const base::ContextPtr&, const types::MessageExtend& rec) {
    EXPECT_EQ(rec.MsgKey, "m1");
    return result;
  });
  SendTask(event::SCRIPT, "m1");
  ASSERT_TRUE(Pump([&] { return script_.Runs("m1") == 1; }));

  // What is cut: the text itself, or with the cipher on its GBK percent-encoding.
  std::string cut = result;
  if (GetParam()) cut = *quoteGBK(result);
  const std::size_t n = (cut.size() + 39) / 40;
  ASSERT_GE(n, 2u);
  ASSERT_TRUE(inbox_.WaitShards("m1", n));
  auto shards = inbox_.Shards("m1");
  ASSERT_EQ(shards.size(), n);
  EXPECT_EQ(Reassemble(shards), cut);
  for (const auto& p : shards) {
    EXPECT_EQ(p.qos, 1);
    EXPECT_EQ(p.properties.UserProperty("uuid"), "agent-1");
    EXPECT_EQ(p.properties.UserProperty("tag"), "t-m1");
    EXPECT_EQ(p.properties.UserProperty("total"), std::to_string(cut.size()));
    EXPECT_EQ(p.properties.UserProperty("sign"), shards[0].properties.UserProperty("sign"));
  }
  EXPECT_EQ(inbox_.Acks("m1").size(), 1u) << "the task is acknowledged once";

  ASSERT_TRUE(Eventually([&] { return Parked("m1", types::MSG_SENDING_RESULT_OK); }));
  auto stored = StoredShards("m1");
  ASSERT_EQ(stored.size(), n);
  for (const auto& [key, shard] : stored)
    EXPECT_EQ(shard.State, types::MSG_SENDING_RESULT_OK) << key;

  for (std::size_t seq = 0; seq < n; ++seq) AckShard("m1", std::to_string(seq));
  ASSERT_TRUE(Eventually([&] { return !Stored("m1") && StoredShards("m1").empty(); }));
  EXPECT_EQ(script_.Runs("m1"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cipher, RoundTripTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// The host's policy stands before the handler: a refused task is never run, and its refusal goes
// out in acknowledged shards like any result.
TEST_F(ExecutionTest, RefusedTaskNeverRunsAndItsRefusalIsDeliveredInShards) {
  testing::TempDir etc;
  { std::ofstream(etc.path() / "policy.yaml") << "deny: [SCRIPT]\n"; }
  auto policy = std::make_shared<policy::LocalPolicy>(etc.path() / "policy.yaml", logs_.logger());
  policy->Reload();
  Start({.mtu = 40, .policy = policy});
  SendTask(event::SCRIPT, "m1");
  SendTask(event::PATCHINSTALL, "m2");
  ASSERT_TRUE(Pump([&] { return script_.Runs("m2") == 1 && !inbox_.Shards("m1").empty(); }));

  const std::string refusal = "task type SCRIPT is refused by this host's policy (etc/policy.yaml)";
  const std::string text = R"({"code":20001,"content":")" + refusal +
                           R"(","data":null,"uuid":"agent-1","messageId":"m1","type":6})";
  const std::size_t n = (text.size() + 39) / 40;
  ASSERT_TRUE(inbox_.WaitShards("m1", n));
  EXPECT_EQ(Reassemble(inbox_.Shards("m1")), text);
  EXPECT_EQ(script_.Runs("m1"), 0);
  EXPECT_EQ(inbox_.Acks("m1").size(), 1u) << "a refused task is acknowledged like any other";
  EXPECT_EQ(RunningCount(event::SCRIPT), 0u);
  ASSERT_EQ(logs_.WithPrefix(refusal).size(), 1u);

  for (std::size_t seq = 0; seq < n; ++seq) AckShard("m1", std::to_string(seq));
  ASSERT_TRUE(Eventually([&] { return !Stored("m1") && StoredShards("m1").empty(); }));
}

TEST_F(ExecutionTest, UnacknowledgedShardIsSentAgainUntilTheThirdRepeatRemovesTheTask) {
  Start({.mtu = 32});
  const std::string result = Script::ResultOf({}, "0123456789");
  script_.Set("m2", [&](const base::ContextPtr&, const types::MessageExtend&) { return result; });
  SendTask(event::SCRIPT, "m2");
  ASSERT_TRUE(Pump([&] { return script_.Runs("m2") == 1; }));
  const std::size_t n = (result.size() + 31) / 32;
  ASSERT_GE(n, 3u);
  ASSERT_TRUE(inbox_.WaitShards("m2", n));
  ASSERT_TRUE(Eventually([&] { return Parked("m2", types::MSG_SENDING_RESULT_OK); }));

  // Every shard but the last is acknowledged.
  const std::string last = std::to_string(n - 1);
  for (std::size_t seq = 0; seq + 1 < n; ++seq) AckShard("m2", std::to_string(seq));
  ASSERT_TRUE(Eventually([&] { return StoredShards("m2").size() == 1; }));
  EXPECT_TRUE(StoredShards("m2").count(store::MemberKey("m2", last)));
  ASSERT_TRUE(Stored("m2"));

  auto copies_of_last = [&] {
    std::size_t k = 0;
    for (const auto& p : inbox_.Shards("m2")) k += p.properties.UserProperty("seq") == last;
    return k;
  };
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    RetryPass();
    ASSERT_TRUE(inbox_.WaitShards("m2", n + pass));
    EXPECT_EQ(copies_of_last(), static_cast<std::size_t>(1 + pass));
    ASSERT_TRUE(Eventually([&] {
      auto r = Stored("m2");
      return r && r->RetryCount == pass && !Cached("m2");
    }));
  }
  // The third pass ends the agent's own sending; the result stays for the server to ask for.
  RetryPass();
  RetryPass();
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_EQ(copies_of_last(), 3u);
  ASSERT_TRUE(Stored("m2"));
  EXPECT_EQ(StoredShards("m2").size(), 1u);

  const std::size_t published = Events().Count(Stage::kPublished, "m2");
  PublishTask(event::SCRIPT, "m2");
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "m2", published + 1));
  EXPECT_EQ(copies_of_last(), 4u);
  AckShard("m2", last);
  ASSERT_TRUE(WaitEvent(Stage::kRemoved, "m2"));
  EXPECT_FALSE(Stored("m2"));
  EXPECT_TRUE(StoredShards("m2").empty());
  EXPECT_EQ(script_.Runs("m2"), 1);
}

// A pass takes up a stored result and counts a repeat on its record; the last acknowledgement
// of the previous delivery may remove the task between that read and the write. The write must
// not bring the task back as a result without shards.
TEST_F(ExecutionTest, ARepeatCountedAsTheLastAcknowledgementLandsDoesNotBringTheTaskBack) {
  Start({.mtu = 32, .faulty_store = true});
  const std::string result = Script::ResultOf({}, "0123456789");
  script_.Set("m3", [&](const base::ContextPtr&, const types::MessageExtend&) { return result; });
  SendTask(event::SCRIPT, "m3");
  ASSERT_TRUE(Pump([&] { return script_.Runs("m3") == 1; }));
  const std::size_t n = (result.size() + 31) / 32;
  ASSERT_TRUE(inbox_.WaitShards("m3", n));
  ASSERT_TRUE(Eventually([&] { return Parked("m3", types::MSG_SENDING_RESULT_OK); }));
  for (std::size_t seq = 0; seq + 1 < n; ++seq) AckShard("m3", std::to_string(seq));
  ASSERT_TRUE(Eventually([&] { return StoredShards("m3").size() == 1; }));

  // The pass reads the record twice: the replay check, then the duplicate check, whose read
  // the repeat's write follows.
  reads_->AfterRead(store::EventKey("m3"), 2, [&](store::db::KeyValueDB& db) {
    // What the last acknowledgement does: its shard, then the task, removed.
    ASSERT_TRUE(db.Delete(store::MemberKey("m3", std::to_string(n - 1))).ok());
    ASSERT_TRUE(db.Delete(store::EventKey("m3")).ok());
  });
  RetryPass();
  ASSERT_TRUE(WaitEvent(Stage::kDropped, "m3"));
  EXPECT_FALSE(
      logs_.WithPrefix("[RETRY] record removed meanwhile, nothing left to repeat").empty());
  ASSERT_TRUE(Eventually([&] { return !Cached("m3"); }));
  EXPECT_FALSE(Stored("m3"));
  EXPECT_TRUE(StoredShards("m3").empty());
  EXPECT_EQ(inbox_.Shards("m3").size(), n);
}

// The server acknowledges a shard as soon as it has it, often before delivery has written the
// shard back as sent. The write-back must not bring back what the acknowledgement removed, or
// the task never leaves the store and is sent again on every pass.
TEST_F(ExecutionTest, AcknowledgementsDuringDeliveryAreNotUndoneByItsWriteBack) {
  Start({.mtu = 32});
  const std::string result = Script::ResultOf({}, "0123456789");
  script_.Set("w", [&](const base::ContextPtr&, const types::MessageExtend&) { return result; });
  script_.SetSend([&](const base::ContextPtr& ctx, const types::MessageExtend& shard) {
    auto sent = dispatcher_->Publish(ctx, shard.MsgKey, *shard.Response);
    if (!sent.ok()) return sent;
    const std::string seq = shard.Response->Properties->User.Get("seq");
    if (auto acked = SendAck(shard.MsgKey, seq); !acked.ok()) return acked;
    // Only once the acknowledgement has taken effect does the publisher go on.
    if (!Eventually([&] { return !*dispatcher_->storeService()->DB().Has(shard.MemberKey); })) {
      return base::Status(base::Error("acknowledgement not applied"));
    }
    return base::Ok();
  });
  SendTask(event::SCRIPT, "w");
  ASSERT_TRUE(Pump([&] { return script_.Runs("w") == 1; }));
  const std::size_t n = (result.size() + 31) / 32;
  ASSERT_TRUE(inbox_.WaitShards("w", n));
  ASSERT_TRUE(Eventually([&] { return !Cached("w"); })) << "delivery did not end";

  EXPECT_TRUE(StoredShards("w").empty());
  EXPECT_FALSE(Stored("w"));
  RetryPass();
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_EQ(inbox_.Shards("w").size(), n) << "sent again";
  EXPECT_TRUE(logs_.WithPrefix("failed to retry response,err: ").empty());
}

// U+FFFD (what a lossy dump makes of bytes that are not UTF-8), a check mark and a bullet have no
// GBK form. The result still goes out, once, with question marks in their place; the task is not
// run again for it.
TEST_F(ExecutionTest, ResultWithCharactersGBKLacksGoesOutAndTheTaskIsNotRunAgain) {
  Start({.cipher = true, .mtu = 40});
  const std::string result =
      Script::ResultOf({}, "exit \xEF\xBF\xBD \xE2\x9C\x93 passed \xE2\x80\xA2 中文 end");
  script_.Set("g", [&](const base::ContextPtr&, const types::MessageExtend&) { return result; });
  SendTask(event::SCRIPT, "g");
  ASSERT_TRUE(Pump([&] { return script_.Runs("g") == 1; }));

  const std::string cut = *quoteGBK(result);
  const std::size_t n = (cut.size() + 39) / 40;
  ASSERT_TRUE(inbox_.WaitShards("g", n));
  EXPECT_EQ(Reassemble(inbox_.Shards("g")), cut);
  EXPECT_NE(cut.find("exit%20%3F%20%3F%20passed%20%3F%20%D6%D0%CE%C4%20end"), std::string::npos);
  EXPECT_EQ(logs_.WithPrefix("result holds 3 characters that GBK cannot represent").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Parked("g", types::MSG_SENDING_RESULT_OK); }));

  RetryPass();
  ASSERT_TRUE(inbox_.WaitShards("g", 2 * n)) << "the stored result is sent again";
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_EQ(script_.Runs("g"), 1);
}

// A run on the last repeat still produces a result the server must get: its record starts a
// count of its own, so it is sent again twice before the limit removes it; and a task with a
// stored result is never run again.
TEST_F(ExecutionTest, AShardWriteThatFailsMidResultLeavesNoPartOfItAndTheTaskRunsAgain) {
  // Shards are stored one at a time; a failure after some of them must not leave a partial
  // result that a reload would take for a whole one.
  Start({.mtu = 8, .faulty_store = true});
  env_.FailLogWrites(testing::KeyOp::kPut, "oska_member_", 3);
  SendTask(event::SCRIPT, "big");
  ASSERT_TRUE(Pump([&] { return script_.Runs("big") == 1; }));
  ASSERT_TRUE(logs_.WaitFor("数据成员保存异常,错误是:IO error: No space left on device"));
  ASSERT_TRUE(Eventually([&] { return Parked("big", types::MSG_RUNNING_FAIL); }));
  EXPECT_TRUE(StoredShards("big").empty());
  EXPECT_TRUE(inbox_.Shards("big").empty());

  env_.FailLogWrites(testing::KeyOp::kPut, "oska_member_", 0);
  RetryPass();
  ASSERT_TRUE(Pump([&] { return script_.Runs("big") == 2; }));
  types::MessageExtend task;
  task.MsgKey = "big";
  task.MsgType = event::SCRIPT;
  const std::string result = Script::ResultOf(task, "done");
  ASSERT_TRUE(inbox_.WaitShards("big", (result.size() + 7) / 8));
  EXPECT_EQ(Reassemble(inbox_.Shards("big")), result);
}

TEST_F(ExecutionTest, ResultOfTheLastAllowedRunIsStillSentAgainBeforeRemoval) {
  Start({.mtu = 32});
  const std::string result = Script::ResultOf({}, "third time");
  script_.Set(
      "l", [&](const base::ContextPtr&, const types::MessageExtend&) -> base::Result<std::string> {
        if (script_.Runs("l") < 3) return base::Error("not yet");
        return result;
      });
  SendTask(event::SCRIPT, "l");
  ASSERT_TRUE(Pump([&] { return script_.Runs("l") == 1; }));
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(Eventually([&] { return Parked("l", types::MSG_RUNNING_FAIL); }));
    RetryPass();
    ASSERT_TRUE(Pump([&] { return script_.Runs("l") == run; }));
  }
  const std::size_t n = (result.size() + 31) / 32;
  ASSERT_TRUE(inbox_.WaitShards("l", n));
  ASSERT_TRUE(Eventually([&] {
    auto r = Stored("l");
    return r && r->State == types::MSG_SENDING_RESULT_OK && r->RetryCount == 0 && !Cached("l");
  }));

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    RetryPass();
    ASSERT_TRUE(inbox_.WaitShards("l", n * (1 + pass)));
    ASSERT_TRUE(Eventually([&] {
      auto r = Stored("l");
      return r && r->RetryCount == pass && !Cached("l");
    }));
  }
  RetryPass();
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_TRUE(Stored("l")) << "kept for the server to ask for";
  EXPECT_EQ(StoredShards("l").size(), n);
  EXPECT_EQ(inbox_.Shards("l").size(), 3 * n);
  EXPECT_EQ(script_.Runs("l"), 3);
}

TEST_F(ExecutionTest, HigherPriorityLeavesTheQueueFirst) {
  Start();
  // A first task is taken at once by the idle loop; the next ones wait for its pace, in the
  // queue.
  SendTask(event::SCRIPT, "w");
  ASSERT_TRUE(WaitEvent(Stage::kStarted, "w"));
  for (int i = 0; i < 4; ++i) SendTask(event::SCRIPT, fmt::format("s{}", i));
  SendTask(event::REGISTER, "r1");
  ASSERT_TRUE(Pump([&] { return script_.Calls().size() > 1; }));
  EXPECT_EQ(script_.Calls()[1], "r1");
}

TEST_F(ExecutionTest, FullQueueRefusesThePushAndParksTheRecord) {
  Start();
  // Reminders never start: they circulate between queue and queue loop.
  for (int i = 0; i < 50; ++i) SendTask(event::PATCHREMIND, fmt::format("p{}", i));
  // The idle loop took the first at once and found it blocked; the others wait in the channel.
  ASSERT_TRUE(Eventually([&] { return ExecutionTestPeer::Waiting(*dispatcher_) == 49; }));
  Step();  // the first goes back, and the loop moves the other forty-nine into the queue
  SendTask(event::PATCHREMIND, "p50");
  Step();  // the fifty-first is refused at the end of the pace; one is taken out, blocked
  Step();  // it goes back
  ASSERT_TRUE(logs_.WaitFor("queue is full, queue size: 50"));
  auto full = logs_.WithPrefix("queue is full, queue size: 50");
  ASSERT_FALSE(full.empty());
  ASSERT_NE(full[0].Find("messageId"), nullptr);
  EXPECT_EQ(*full[0].Find("messageId"), "p50");
  EXPECT_TRUE(logs_.WaitFor("failed to enqueue message: queue is full"));
  auto r = dispatcher_->storeService()->LoadMsgFromDB(event::PATCHREMIND, "p50");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->State, types::MSG_RUNNING_FAIL);
  EXPECT_FALSE(dispatcher_->storeService()->Get(event::PATCHREMIND, "p50"));
  EXPECT_TRUE(script_.Calls().empty());
}

TEST_F(ExecutionTest, IdleQueueLoopWaitsForATaskAndTakesItWithoutWaitingThePace) {
  Start();
  // Idle, the loop sleeps no pace: with time standing still a task arriving is queued and run.
  const int paced = clock_.Entered(kQueueSleep);
  PublishTask(event::SCRIPT, "a");
  ASSERT_TRUE(WaitEvent(Stage::kStarted, "a"));
  EXPECT_EQ(clock_.Entered(kQueueSleep), paced);
  ASSERT_TRUE(WaitEvent(Stage::kFinished, "a"));
  ASSERT_TRUE(inbox_.WaitShards("a", 1));

  // Idle again, the loop is waiting for a task, not for a timer: the next one is queued at once.
  // It is run only once the pace since the last pass has gone by.
  PublishTask(event::SCRIPT, "b");
  ASSERT_TRUE(WaitEvent(Stage::kQueued, "b"));
  ASSERT_TRUE(clock_.WaitEntered(kQueueSleep, paced + 1, kWait));
  EXPECT_EQ(Events().Count(Stage::kStarted, "b"), 0u);
  clock_.Advance(kPace);
  ASSERT_TRUE(WaitEvent(Stage::kStarted, "b"));
  EXPECT_EQ(clock_.Entered(kQueueSleep), paced + 1);
}

TEST_F(ExecutionTest, TaskOfARunningTypeGoesBackAfterHalfASecond) {
  Start();
  Gate gate;
  script_.Set("a", [&](const base::ContextPtr& ctx, const types::MessageExtend& rec) {
    gate.Wait(ctx);
    return base::Result<std::string>(Script::ResultOf(rec, "a"));
  });
  SendTask(event::SCRIPT, "a");
  ASSERT_TRUE(Pump([&] { return script_.Runs("a") == 1; }));
  SendTask(event::SCRIPT, "b");
  ASSERT_TRUE(Pump([&] { return !logs_.WithPrefix("enqueue retry").empty(); }));

  // Out of the queue, a wait of 500 ms, back in: two steps from one put-back to the next.
  const int before = clock_.Entered(kQueueSleep);
  ASSERT_TRUE(Pump([&] { return logs_.WithPrefix("enqueue retry").size() >= 2; }));
  EXPECT_EQ(clock_.Entered(kQueueSleep) - before, 2);
  EXPECT_EQ(script_.Runs("b"), 0);
  EXPECT_EQ(RunningCount(event::SCRIPT), 1u);

  gate.Open();
  ASSERT_TRUE(Pump([&] { return script_.Runs("b") == 1; }));
  EXPECT_TRUE(inbox_.WaitShards("b", 1));
}

TEST_F(ExecutionTest, FailedHandlerLeavesTheTaskToRunAgainAndThePoolWorking) {
  Start();
  struct Row {
    std::string id;
    Work work;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"throws",
       [](const base::ContextPtr&, const types::MessageExtend&) -> base::Result<std::string> {
         throw std::runtime_error("handler blew up");
       },
       "panic during submitTask recover:handler blew up,stackTrace:"},
      {"fails",
       [](const base::ContextPtr&, const types::MessageExtend&) -> base::Result<std::string> {
         return base::Error("boom");
       },
       "业务处理异常,错误是:boom"},
      {"empty",
       [](const base::ContextPtr&, const types::MessageExtend&) -> base::Result<std::string> {
         return std::string();
       },
       "业务返回结果错误是:业务数据异常"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    script_.Set(row.id, row.work);
    SendTask(event::SCRIPT, row.id);
    ASSERT_TRUE(Pump([&] { return script_.Runs(row.id) == 1; }));
    ASSERT_TRUE(logs_.WaitFor(row.log));
    ASSERT_TRUE(Eventually([&] { return Parked(row.id, types::MSG_RUNNING_FAIL); }));
    ASSERT_TRUE(Eventually([&] { return RunningCount(event::SCRIPT) == 0; }));
    EXPECT_TRUE(dispatcher_->GetEventsCacheStat().at(event::SCRIPT)->GetMessageIDs().empty());
    EXPECT_TRUE(StoredShards(row.id).empty());
  }
  auto panic = logs_.WithPrefix("panic during submitTask recover:");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_GT(panic[0].message.size(), std::string(rows[0].log).size()) << "a stack trace follows";

  SendTask(event::SCRIPT, "next");
  ASSERT_TRUE(Pump([&] { return script_.Runs("next") == 1; }));
  EXPECT_TRUE(inbox_.WaitShards("next", 1));

  // The next pass takes each failed task up again; each run started counts one.
  RetryPass();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(Pump([&] { return script_.Runs(row.id) == 2; }));
    ASSERT_TRUE(Eventually([&] {
      auto r = Stored(row.id);
      return r && r->RetryCount == 2 && r->State == types::MSG_RUNNING_FAIL && !Cached(row.id);
    }));
  }
}

TEST_F(ExecutionTest, AFailingTaskRunsAtMostThreeTimes) {
  Start();
  script_.Set(
      "x", [](const base::ContextPtr&, const types::MessageExtend&) -> base::Result<std::string> {
        throw std::runtime_error("always");
      });
  SendTask(event::SCRIPT, "x");
  ASSERT_TRUE(Pump([&] { return script_.Runs("x") == 1; }));
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(Eventually([&] { return Parked("x", types::MSG_RUNNING_FAIL); }));
    RetryPass();
    ASSERT_TRUE(Pump([&] { return script_.Runs("x") == 1 + pass; }));
  }
  ASSERT_TRUE(Eventually([&] { return Parked("x", types::MSG_RUNNING_FAIL); }));
  RetryPass();
  ASSERT_TRUE(Eventually([&] { return !Stored("x"); }));
  RetryPass();
  for (int i = 0; i < 10 && elapsed_ + kPace < next_tick_; ++i) {
    Step();
    Eventually([&] { return script_.Runs("x") > 3; }, milliseconds(25));
  }
  EXPECT_EQ(script_.Runs("x"), 3);
}

TEST_F(ExecutionTest, DeliveryDuringABrokerOutageEndsInStateThreeAndIsSentWhenItIsBack) {
  Start();
  Gate gate;
  script_.Set("o", [&](const base::ContextPtr& ctx, const types::MessageExtend& rec) {
    gate.Wait(ctx);
    return base::Result<std::string>(Script::ResultOf(rec, "after the outage"));
  });
  SendTask(event::SCRIPT, "o");
  ASSERT_TRUE(Pump([&] { return script_.Runs("o") == 1; }));
  ASSERT_TRUE(broker_->Stop().ok());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Parked("o", types::MSG_SENDING_RESULT_FAILED); }));
  EXPECT_FALSE(logs_.WithPrefix("failed to retry response,err: ").empty());
  for (const auto& [key, shard] : StoredShards("o")) {
    EXPECT_EQ(shard.State, types::MSG_SENDING_RESULT_FAILED) << key;
  }
  EXPECT_TRUE(inbox_.Shards("o").empty());

  ASSERT_NO_FATAL_FAILURE(SendAfterTheBrokerIsBack("o"));
  EXPECT_EQ(Stored("o")->RetryCount, 1);
  EXPECT_EQ(script_.Runs("o"), 1);
}

TEST_F(ExecutionTest, FullResultChannelParksTheTaskForRenewedDelivery) {
  Start({.start_consumers = false});
  auto& chan = ExecutionTestPeer::RespChan(*dispatcher_);
  for (std::size_t i = 0; i < chan.Capacity(); ++i) {
    types::MessageExtend filler;
    filler.MsgKey = fmt::format("filler{}", i);
    ASSERT_TRUE(chan.TrySend(filler).ok());
  }
  // The task's third run: the record parked must be the result's (its shard keys, its own
  // count), or the next pass takes the run's count for the result's and removes it unsent.
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "c1";
  task.RetryCount = 2;
  auto store = dispatcher_->storeService();
  ASSERT_TRUE(store->SetNoExpiration(task.MsgType, task.MsgKey, task).ok());
  ExecutionTestPeer::RunTask(
      *dispatcher_, ctx_,
      [](const base::ContextPtr&, const types::MessageExtend& rec) {
        return base::Result<std::string>(Script::ResultOf(rec, "kept"));
      },
      task);

  EXPECT_FALSE(logs_.WithPrefix("通道已满,处理失败").empty());
  EXPECT_TRUE(Parked("c1", types::MSG_SENDING_RESULT_FAILED));
  const std::size_t n = StoredShards("c1").size();
  ASSERT_GE(n, 1u);
  EXPECT_EQ(Stored("c1")->Lable.size(), n);
  EXPECT_EQ(Stored("c1")->RetryCount, 0);
  EXPECT_EQ(RunningCount(event::SCRIPT), 0u);

  // Once consumers run, the stored work is taken up and the shards go out.
  StartConsumers();
  ASSERT_TRUE(inbox_.WaitShards("c1", n));
  ASSERT_TRUE(Eventually([&] { return Parked("c1", types::MSG_SENDING_RESULT_OK); }));
}

// The message path under resends, restarts and late acknowledgements. Each test holds the
// interleaving it is about at the dispatcher's stages.

// A task parked after a failed run is taken in again by a pass; the server's resend arriving
// while that copy is between its duplicate check and the queue must be refused, or the task runs
// twice at once and each run counts.
TEST_F(ExecutionTest, AStoredTaskTakenInAgainIsReservedBeforeAResendCanSlipIn) {
  Start();
  script_.Set(
      "u",
      [&](const base::ContextPtr&, const types::MessageExtend& rec) -> base::Result<std::string> {
        if (script_.Runs("u") == 1) return base::Error("first run fails");
        return Script::ResultOf(rec, "second");
      });
  SendTask(event::SCRIPT, "u");
  ASSERT_TRUE(Pump([&] { return script_.Runs("u") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Parked("u", types::MSG_RUNNING_FAIL); }));

  // The pass's copy is held once the server has its acknowledgement, before the queue.
  Events().Hold(Stage::kAcknowledged, "u");
  RetryPass();
  ASSERT_TRUE(Events().WaitHeld(Stage::kAcknowledged, "u", kWait));
  PublishTask(event::SCRIPT, "u");
  EXPECT_TRUE(WaitEvent(Stage::kDropped, "u", 1, seconds(5))) << "the resend was taken in too";
  Events().Release(Stage::kAcknowledged, "u");

  ASSERT_TRUE(Pump([&] { return script_.Runs("u") == 2; }));
  ASSERT_TRUE(inbox_.WaitShards("u", 1));
  for (int i = 0; i < 6; ++i) Step();
  EXPECT_EQ(script_.Runs("u"), 2);
  EXPECT_EQ(Events().Count(Stage::kQueued, "u"), 2u);
}

// The server holds an acknowledged task as the agent's to run: by then it must be stored.
TEST_F(ExecutionTest, ATaskIsStoredBeforeItIsAcknowledged) {
  Start();
  Events().Hold(Stage::kAcknowledged, "p");
  PublishTask(event::SCRIPT, "p");
  ASSERT_TRUE(Events().WaitHeld(Stage::kAcknowledged, "p", kWait));
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.Acks("p").size(), 1u);
  auto stored = Stored("p");
  ASSERT_TRUE(stored) << "acknowledged, and not stored";
  EXPECT_EQ(stored->State, types::MSG_INIT);
  Events().Release(Stage::kAcknowledged, "p");
  ASSERT_TRUE(Pump([&] { return script_.Runs("p") == 1; }));
}

// The repeat limit removes a task whose run left shards behind. Shards go first: a process that
// dies after the task's record went would leave shards that no pass ever visits again.
TEST_F(ExecutionTest, TheRepeatLimitRemovesTheShardsBeforeTheTask) {
  Start({.faulty_store = true});
  auto store = dispatcher_->storeService();
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "k";
  task.State = types::MSG_RUNNING_FAIL;
  task.RetryCount = 3;
  ASSERT_TRUE(store->SetNoExpiration(task.MsgType, task.MsgKey, task).ok());
  store->DeleteRunCache(task);
  types::MessageExtend shard = task;
  shard.MemberKey = store::MemberKey("k", "0");
  ASSERT_TRUE(store->Put(shard.MemberKey, shard).ok());

  env_.FailLogWrites(testing::KeyOp::kDelete, "oska_member_");
  RetryPass();
  ASSERT_TRUE(WaitEvent(Stage::kDropped, "k"));
  EXPECT_TRUE(Stored("k")) << "the task went while its shards stayed";
  EXPECT_EQ(StoredShards("k").size(), 1u);

  env_.FailLogWrites(testing::KeyOp::kDelete, "oska_member_", 0);
  RetryPass();
  ASSERT_TRUE(WaitEvent(Stage::kRemoved, "k"));
  EXPECT_FALSE(Stored("k"));
  EXPECT_TRUE(StoredShards("k").empty());
  EXPECT_EQ(script_.Runs("k"), 0);
}

// The shards of message "a" are "oska_member_a_<seq>"; those of "a_1" share that prefix. Storing
// or clearing the one result must leave the other alone.
TEST_F(ExecutionTest, AResultStoredForOneTaskLeavesTheShardsOfALongerIdAlone) {
  Start({.mtu = 32});
  SendTask(event::SCRIPT, "a_1");
  ASSERT_TRUE(Pump([&] { return script_.Runs("a_1") == 1; }));
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "a_1"));
  const auto before = StoredShards("a_1");
  ASSERT_GE(before.size(), 1u);

  SendTask(event::SCRIPT, "a");
  ASSERT_TRUE(Pump([&] { return script_.Runs("a") == 1; }));
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "a"));
  EXPECT_EQ(StoredShards("a_1").size(), before.size());

  // The whole result of "a" acknowledged: "a" leaves the store, "a_1" keeps its result.
  const std::size_t n = inbox_.Shards("a").size();
  ASSERT_GE(n, 1u);
  for (std::size_t seq = 0; seq < n; ++seq) AckShard("a", std::to_string(seq));
  ASSERT_TRUE(WaitEvent(Stage::kRemoved, "a"));
  EXPECT_TRUE(Stored("a_1"));
  EXPECT_EQ(StoredShards("a_1").size(), before.size());
}

// An acknowledgement of a shard that is not stored (a late repeat, or one of an earlier run)
// removes nothing; it must not take the task with it, least of all one that is running.
TEST_F(ExecutionTest, AnAcknowledgementThatRemovedNothingLeavesARunningTaskAlone) {
  Start();
  Gate gate;
  script_.Set("r", [&](const base::ContextPtr& ctx, const types::MessageExtend& rec) {
    gate.Wait(ctx);
    return base::Result<std::string>(Script::ResultOf(rec, "r"));
  });
  SendTask(event::SCRIPT, "r");
  ASSERT_TRUE(Pump([&] { return script_.Runs("r") == 1; }));
  AckShard("r", "0");
  ASSERT_TRUE(WaitEvent(Stage::kShardAcknowledged, "r"));
  EXPECT_EQ(Events().Count(Stage::kRemoved, "r"), 0u);
  EXPECT_TRUE(Stored("r")) << "the running task was deleted";
  gate.Open();
  ASSERT_TRUE(inbox_.WaitShards("r", 1));
}

// A delivery that ran out of time stops handing shards to the client: what it still held would
// only queue the whole result once more into a client that cannot take it back.
TEST_F(ExecutionTest, DeliveryHandsOverNoShardAfterItsDeadline) {
  Start({.mtu = 8});
  std::atomic<int> after_deadline{0};
  std::atomic<int> calls{0};
  script_.SetSend([&](const base::ContextPtr& ctx, const types::MessageExtend&) {
    calls.fetch_add(1);
    if (ctx->Done()) {
      after_deadline.fetch_add(1);
      return base::Status(base::Error("deadline"));
    }
    // A client that cannot get the shard out before the deadline.
    base::Mutex mu;
    base::CondVar cv;
    auto id = ctx->OnDone([&] {
      base::MutexLock lock(mu);
      cv.SignalAll();
    });
    {
      base::MutexLock lock(mu);
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (!ctx->Done()) {
        if (cv.WaitUntil(mu, until) == std::cv_status::timeout) break;
      }
    }
    ctx->RemoveOnDone(id);
    return base::Status(base::Error("deadline"));
  });
  SendTask(event::SCRIPT, "d");
  ASSERT_TRUE(Pump([&] { return script_.Runs("d") == 1; }));
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "d"));
  EXPECT_GT(StoredShards("d").size(), 8u);
  EXPECT_EQ(after_deadline.load(), 0) << calls.load() << " shards handed over";
  EXPECT_TRUE(Parked("d", types::MSG_SENDING_RESULT_FAILED));
}

// A delivery that cannot read which shards it has must not leave the task in the running
// cache, where no pass would take it up again while the process lives.
TEST_F(ExecutionTest, AStoreReadErrorAtDeliveryStartLeavesTheTaskForALaterPass) {
  Start({.faulty_store = true});
  auto store = dispatcher_->storeService();
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "e";
  task.State = types::MSG_SENDING_RESULT_FAILED;
  ASSERT_TRUE(store->SetNoExpiration(task.MsgType, task.MsgKey, task).ok());
  store->DeleteRunCache(task);
  ASSERT_TRUE(store->Completed().Add("e").ok());

  reads_->FailWalks("oska_member_", true);
  RetryPass();
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "e"));
  EXPECT_FALSE(Cached("e")) << "left in the running cache";
  EXPECT_TRUE(Stored("e"));
}

// A result finished during an outage waits for the broker, however many passes the outage
// lasts: a pass that cannot publish does not count as one of the result's sendings.
TEST_F(ExecutionTest, AResultFinishedDuringALongOutageIsSentWhenTheBrokerIsBack) {
  Start();
  Gate gate;
  script_.Set("o", [&](const base::ContextPtr& ctx, const types::MessageExtend& rec) {
    gate.Wait(ctx);
    return base::Result<std::string>(Script::ResultOf(rec, "after a long outage"));
  });
  SendTask(event::SCRIPT, "o");
  ASSERT_TRUE(Pump([&] { return script_.Runs("o") == 1; }));
  ASSERT_TRUE(broker_->Stop().ok());
  ASSERT_TRUE(Eventually([&] {
    auto link = dispatcher_->BrokerLink();
    return link && link->state != "connected";
  }));
  gate.Open();
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "o"));
  ASSERT_TRUE(Eventually([&] { return Parked("o", types::MSG_SENDING_RESULT_FAILED); }));

  // Each pass either sends (and counts) or leaves the result for the connection.
  for (std::size_t pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    RetryPass();
    ASSERT_TRUE(Eventually([&] {
      return Events().Count(Stage::kPublished, "o") + Events().Count(Stage::kDropped, "o") ==
                 1 + pass &&
             !Cached("o");
    }));
  }
  ASSERT_TRUE(Stored("o")) << "removed during the outage";

  ASSERT_NO_FATAL_FAILURE(SendAfterTheBrokerIsBack("o"));
  EXPECT_EQ(script_.Runs("o"), 1);
}

// The server asks again for a task whose result it has not acknowledged: each asking gets the
// stored result once more, and none counts as a run or against the result's own sendings.
TEST_F(ExecutionTest, EveryResendOfAFinishedTaskGetsItsStoredResultAgain) {
  Start({.mtu = 32});
  SendTask(event::SCRIPT, "s");
  ASSERT_TRUE(Pump([&] { return script_.Runs("s") == 1; }));
  ASSERT_TRUE(WaitEvent(Stage::kPublished, "s"));
  const std::size_t n = inbox_.Shards("s").size();
  ASSERT_GE(n, 1u);

  for (std::size_t resend = 1; resend <= 4; ++resend) {
    SCOPED_TRACE(resend);
    PublishTask(event::SCRIPT, "s");
    ASSERT_TRUE(WaitEvent(Stage::kPublished, "s", 1 + resend, seconds(5)));
    ASSERT_TRUE(inbox_.WaitShards("s", n * (1 + resend)));
    ASSERT_TRUE(Eventually([&] { return !Cached("s"); }));
  }
  EXPECT_EQ(script_.Runs("s"), 1);
  auto stored = Stored("s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RetryCount, 0);
  EXPECT_EQ(inbox_.Acks("s").size(), 1u) << "a finished task is not acknowledged again";
}

// A result the agent no longer sends on its own stays until the server acknowledges it or the
// window of completed IDs lets its ID go; then the pass removes it, shards first.
TEST_F(ExecutionTest, AResultBeyondTheCompletedWindowIsRemoved) {
  Start();
  auto store = dispatcher_->storeService();
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "old";
  task.State = types::MSG_SENDING_RESULT_OK;
  task.RetryCount = 3;
  types::MessageExtend shard = task;
  shard.MemberKey = store::MemberKey("old", "0");
  task.Lable = {shard.MemberKey};
  ASSERT_TRUE(store->Put(shard.MemberKey, shard).ok());
  ASSERT_TRUE(store->SetNoExpiration(task.MsgType, task.MsgKey, task).ok());
  store->DeleteRunCache(task);
  // The same, with its ID still in the window: kept, and not sent.
  task.MsgKey = "kept";
  ASSERT_TRUE(store->SetNoExpiration(task.MsgType, task.MsgKey, task).ok());
  store->DeleteRunCache(task);
  ASSERT_TRUE(store->Completed().Add("kept").ok());

  RetryPass();
  ASSERT_TRUE(WaitEvent(Stage::kRemoved, "old"));
  EXPECT_FALSE(Stored("old"));
  EXPECT_TRUE(StoredShards("old").empty());
  EXPECT_TRUE(Stored("kept"));
  EXPECT_TRUE(inbox_.Shards("kept").empty());
}

// A broker that refuses the task's acknowledgement (here: the agent may not publish on the
// return topic) would refuse it on every pass. Each refusal counts as a try, and the repeat
// limit ends the task after the third: bounded, never run, never acknowledged.
TEST_F(ExecutionTest, ATaskWhoseAcknowledgementTheBrokerRefusesEndsAtTheRepeatLimit) {
  auto broker = MosquittoBroker::Start({.acl = "topic readwrite agent/#\ntopic read server/#\n"});
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  broker_ = std::move(*broker);
  Start();
  PublishTask(event::SCRIPT, "n");
  for (int refusal = 1; refusal <= 3; ++refusal) {
    SCOPED_TRACE(refusal);
    ASSERT_TRUE(Eventually([&] {
      auto r = Stored("n");
      return r && r->RetryCount == refusal && Parked("n", types::MSG_RUNNING_FAIL);
    }));
    RetryPass();
  }
  ASSERT_TRUE(WaitEvent(Stage::kRemoved, "n"));
  EXPECT_FALSE(Stored("n"));
  EXPECT_EQ(
      logs_.WithPrefix("task acknowledgement not sent, the task waits for the next pass: ").size(),
      3u);
  EXPECT_EQ(Events().Count(Stage::kAcknowledged, "n"), 0u);
  EXPECT_EQ(script_.Runs("n"), 0);
}

}  // namespace
}  // namespace oska::pool
