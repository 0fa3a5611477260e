// Intake against a real mosquitto broker and a real LevelDB store in a temporary directory,
// with the real broker session started through the dispatcher's default hooks. A second
// session plays the server: it publishes tasks and acknowledgements on the agent's topic and
// collects what the agent sends to the return topic.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/random.h"
#include "mqtt/broker_url.h"
#include "mqtt/session.h"
#include "msg/event/event.h"
#include "msg/pool/distribute.h"
#include "store/service.h"
#include "support/audit_recorder.h"
#include "support/log_capture.h"
#include "support/mosquitto_fixture.h"
#include "support/scoped.h"
#include "support/server_side.h"
#include "support/store_faults.h"
#include "utils/aes_cipher.h"
#include "utils/cmd.h"
#include "utils/envelope.h"
#include "utils/unicode.h"

namespace oska::pool {

// Reaches the single steps of intake, so that a test can act as the consumer.
class DistributeTestPeer {
 public:
  static void HandleStatus(Distribute& d, const base::ContextPtr& ctx,
                           types::MessageExtend record) {
    d.handleStatus(ctx, std::move(record));
  }
  static MessageChannel& WaitTaskChan(Distribute& d) { return *d.waitTaskChan_; }
  static MessageChannel& RespChan(Distribute& d) { return *d.respMsgChan_; }
};

namespace {

using std::chrono::seconds;
using testing::LogCapture;
using testing::MosquittoBroker;
namespace fs = std::filesystem;

constexpr auto kWait = seconds(15);
constexpr char kUuid[] = "agent-it";
constexpr char kReturnTopic[] = "server/return";

// A handler that reports each start and then works until the dispatcher's context ends.
class BlockingHandler : public event::IEventHandler {
 public:
  types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                               const types::MessageExtend& record) override {
    types::ExecutorTask task;
    task.IsRunning = event::IsRunning(stats, record.MsgType);
    task.HandlerEventFunc = [this](const base::ContextPtr& ctx,
                                   const types::MessageExtend&) -> base::Result<std::string> {
      (void)started.TrySend(1);
      ctx->Wait();
      return std::string(R"({"code":0})");
    };
    return task;
  }
  base::Channel<int> started{16};
};

std::string Envelope(std::int64_t type, const std::string& id) {
  const std::string body = fmt::format(R"({{"messageId":"{}","x":"y"}})", id);
  return fmt::format("{:08}{:04}{}", utils::DecodeUtf8(body).size(), type, body);
}

class IntakeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto broker = MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.error().text();
    broker_ = std::move(*broker);
    auto cipher =
        utils::AESCipher::Create(utils::PayloadKey(std::string(32, 'k'), std::string(16, 'v')));
    ASSERT_TRUE(cipher.ok());
    cipher_ = std::make_unique<utils::AESCipher>(*cipher);

    auto config = testing::AgentConfigFor(*broker_, {.uuid = kUuid,
                                                     .db_path = dir_.path(),
                                                     .cipher = GetParam(),
                                                     .return_topic = kReturnTopic});
    options_.Config = "agent.yaml";
    options_.AgentConfig = config;

    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    StartServer();
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (dist_) dist_->Release(ctx_);
    dist_.reset();
    if (server_) (void)server_->Disconnect(ctx_);
    server_.reset();
  }

  void StartServer() {
    server_ = testing::StartServerSession(*broker_, kReturnTopic, inbox_, ctx_, "server-it");
    ASSERT_NE(server_, nullptr);
  }

  // `env`, when given, is the file layer of the agent's store.
  void StartAgent(leveldb::Env* env = nullptr) {
    Hooks hooks = DefaultHooks(cipher_.get());
    if (env != nullptr) {
      hooks.open_store = [env](const std::string& dir, const log::Logger& logger) {
        return store::Service::RegisterCacheMust(std::nullopt, std::chrono::minutes(20), dir,
                                                 logger, base::SystemClock(), {.env = env});
      };
    }
    hooks.build_registry = [this](const event::HandlerDeps&) {
      return Registry{{event::PATCHINSTALL, handler_}, {event::SCRIPT, handler_}};
    };
    hooks.audit = audit_;
    auto d = Distribute::newDistribute(ctx_, 1, "agent.yaml", options_, log_.logger(),
                                       cipher_.get(), hooks);
    ASSERT_TRUE(d.ok()) << d.error().text();
    dist_ = *d;
    dist_->Events().Listen();
    dist_->RegisterEventMust();
    dist_->RegisterRouterMust(ctx_);
  }

  // Sends a task (encrypted when the agent expects it) or an acknowledgement to the agent.
  void SendToAgent(const std::string& plaintext, mqtt::UserProperties user) {
    auto sent = server_->Publish(ctx_, ToAgent(plaintext, std::move(user)));
    ASSERT_TRUE(sent.ok()) << sent.error().text();
  }
  // A publication to the agent's topic (the payload encrypted when the agent expects it).
  mqtt::Publication ToAgent(const std::string& plaintext, mqtt::UserProperties user) {
    mqtt::Publication p;
    p.topic = fmt::format("agent/{}", kUuid);
    p.qos = 1;
    std::string payload = plaintext;
    if (GetParam()) {
      auto encrypted = cipher_->Encrypt(plaintext);
      EXPECT_TRUE(encrypted.ok());
      if (encrypted.ok()) payload = *encrypted;
    }
    p.payload = std::make_shared<const std::string>(payload);
    p.properties.user_properties = std::move(user);
    return p;
  }

  void SendTask(std::int64_t type, const std::string& id, std::string ack = "") {
    mqtt::UserProperties user = {{"messageId", id}, {"tag", "t-" + id}};
    if (!ack.empty()) user.insert(user.begin(), {"ACK", ack});
    SendToAgent(Envelope(type, id), std::move(user));
  }

  // Plays the consumer: takes the next record the callback offered and runs intake on it.
  std::optional<types::MessageExtend> TakeOffered() {
    auto [wait_ctx, cancel] = base::Context::WithTimeout(ctx_, kWait);
    auto got = dist_->MsgChan()->Receive(wait_ctx);
    cancel();
    if (!got.ok()) return std::nullopt;
    return std::move(got).value();
  }
  void Intake(const types::MessageExtend& record) {
    DistributeTestPeer::HandleStatus(*dist_, ctx_, record);
  }

  store::Service& Store() { return *dist_->storeService(); }

  MosquittoBroker& broker() { return *broker_; }

  testing::TempDir dir_;
  // Outlives the dispatcher whose store may write through it.
  testing::FaultEnv env_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<utils::AESCipher> cipher_;
  config::AgentOptions options_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  LogCapture log_;
  testing::Inbox inbox_{/*keep_retained=*/true};
  std::unique_ptr<mqtt::Session> server_;
  std::shared_ptr<BlockingHandler> handler_ = std::make_shared<BlockingHandler>();
  std::shared_ptr<testing::AuditRecorder> audit_ = std::make_shared<testing::AuditRecorder>();
  std::shared_ptr<Distribute> dist_;
};

TEST_P(IntakeTest, TaskIsAcknowledgedStoredAndItsRepeatIgnored) {
  StartAgent();
  SendTask(event::PATCHINSTALL, "m1");
  auto record = TakeOffered();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->MsgType, event::PATCHINSTALL);
  EXPECT_EQ(record->MsgKey, "m1");
  EXPECT_EQ(record->Request->Properties->User.Get("tag"), "t-m1");
  Intake(*record);

  ASSERT_TRUE(inbox_.WaitFor(1));
  const auto ack = inbox_.All()[0];
  EXPECT_EQ(ack.topic, kReturnTopic);
  EXPECT_TRUE(ack.payload->empty());
  EXPECT_EQ(ack.properties.user_properties,
            (mqtt::UserProperties{{"ACK", "1"}, {"messageId", "m1"}, {"uuid", kUuid}}));

  auto stored = Store().LoadMsgFromDB(event::PATCHINSTALL, "m1");
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->State, types::MSG_INIT);
  EXPECT_EQ(stored->RetryCount, 0);
  EXPECT_TRUE(Store().Get(event::PATCHINSTALL, "m1"));
  EXPECT_TRUE(log_.WaitFor("db not found,reason: not find records"));
  auto queued = DistributeTestPeer::WaitTaskChan(*dist_).TryReceive();
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->MsgKey, "m1");

  // The server sends it again while it runs: dropped at the callback, never acknowledged.
  SendTask(event::PATCHINSTALL, "m1");
  ASSERT_TRUE(dist_->Events().WaitFor(Stage::kDropped, "m1", 1, kWait));
  EXPECT_TRUE(dist_->MsgChan()->TryReceive().empty());
  EXPECT_EQ(audit_->Of("m1"),
            (std::vector<std::string>{"received", "received", "dropped:duplicate"}));

  // A later task is acknowledged; by then a second acknowledgement of m1 would have arrived.
  SendTask(event::SCRIPT, "m2");
  auto second = TakeOffered();
  ASSERT_TRUE(second);
  Intake(*second);
  ASSERT_TRUE(inbox_.WaitFor(2));
  EXPECT_EQ(inbox_.Acks("m1").size(), 1u);
  EXPECT_EQ(inbox_.Acks("m2").size(), 1u);
}

// The payload as the server makes it: AES-256-CBC by the openssl tool, Base64 on one line.
std::string OpensslEncrypt(const std::string& plaintext) {
  auto hex = [](const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
  };
  auto r = utils::RunCmdSysctl(
      fmt::format("printf %s {} | openssl enc -aes-256-cbc -K {} -iv {} -base64 -A",
                  utils::ShellQuote(plaintext), hex(std::string(32, 'k')),
                  hex(std::string(16, 'v'))),
      30);
  EXPECT_TRUE(r.ok()) << r.std_err;
  return r.std_out;
}

TEST_P(IntakeTest, ReplayOfACompletedTaskIsDroppedAlsoAfterARestart) {
  StartAgent();
  // One captured publication, as an attacker on the broker would record it.
  mqtt::Publication captured;
  captured.topic = fmt::format("agent/{}", kUuid);
  captured.qos = 1;
  const std::string plaintext = Envelope(event::SCRIPT, "r1");
  captured.payload =
      std::make_shared<const std::string>(GetParam() ? OpensslEncrypt(plaintext) : plaintext);
  captured.properties.user_properties = {{"messageId", "r1"}};
  ASSERT_TRUE(server_->Publish(ctx_, captured).ok());
  auto first = TakeOffered();
  ASSERT_TRUE(first);
  Intake(*first);
  ASSERT_TRUE(inbox_.WaitFor(1));
  ASSERT_TRUE(DistributeTestPeer::WaitTaskChan(*dist_).TryReceive().ok());

  // The task ran, its one-shard result was sent and acknowledged: the record is gone.
  auto done = *Store().LoadMsgFromDB(event::SCRIPT, "r1");
  done.State = types::MSG_SENDING_RESULT_OK;
  ASSERT_TRUE(Store().SetNoExpiration(done.MsgType, done.MsgKey, done).ok());
  types::MessageExtend shard = done;
  shard.MemberKey = store::MemberKey("r1", "0");
  ASSERT_TRUE(Store().BatchSaveMembers({shard}).ok());
  SendToAgent("", {{"ACK", "1"}, {"messageId", "r1"}, {"seq", "0"}});
  ASSERT_TRUE(dist_->Events().WaitFor(Stage::kShardAcknowledged, "r1", 1, kWait));
  ASSERT_FALSE(Store().LoadMsgFromDB(event::SCRIPT, "r1").ok());

  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "same run");
    if (restarted) {
      dist_->Release(ctx_);
      dist_.reset();
      StartAgent();
    }
    ASSERT_TRUE(server_->Publish(ctx_, captured).ok());
    auto replay = TakeOffered();
    ASSERT_TRUE(replay);
    Intake(*replay);
    EXPECT_TRUE(log_.WaitFor("replayed task dropped: message r1 of type 6 was taken on before",
                             restarted ? 2 : 1));
    EXPECT_EQ(audit_->Of("r1").back(), "dropped:replay");
    EXPECT_TRUE(DistributeTestPeer::WaitTaskChan(*dist_).TryReceive().empty());
    EXPECT_FALSE(Store().LoadMsgFromDB(event::SCRIPT, "r1").ok());
    EXPECT_FALSE(Store().Get(event::SCRIPT, "r1"));
  }
  // A new task is still taken on; by its acknowledgement a second one of r1 would have come.
  SendTask(event::SCRIPT, "r2");
  auto next = TakeOffered();
  ASSERT_TRUE(next);
  Intake(*next);
  ASSERT_TRUE(inbox_.WaitFor(2));
  EXPECT_EQ(inbox_.Acks("r1").size(), 1u);
  EXPECT_EQ(inbox_.Acks("r2").size(), 1u);
}

TEST_P(IntakeTest, AckPropertyOtherThanExactlyOneIsATask) {
  StartAgent();
  for (const std::string ack : {"1 ", "true", "0"}) {
    SCOPED_TRACE("ACK=" + ack);
    const std::string id = "task-" + ack;
    SendTask(event::SCRIPT, id, ack);
    auto record = TakeOffered();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->MsgKey, id);
    EXPECT_EQ(record->Ack, ack);
  }
  EXPECT_TRUE(log_.WithPrefix("[REVIVE ACK]").empty());
}

TEST_P(IntakeTest, UnsupportedTypeIsRemovedAndNotAcknowledged) {
  StartAgent();
  types::MessageExtend old;
  old.MsgType = 17;
  old.MsgKey = "x17";
  ASSERT_TRUE(Store().Put(store::EventKey("x17"), old).ok());

  SendTask(17, "x17");
  auto record = TakeOffered();
  ASSERT_TRUE(record);
  Intake(*record);
  EXPECT_EQ(log_.WithPrefix("unsupported msg type : 17, msg info: ").size(), 1u);
  auto gone = Store().LoadMsgFromDB(17, "x17");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "not find records");

  SendTask(event::SCRIPT, "after17");
  auto next = TakeOffered();
  ASSERT_TRUE(next);
  Intake(*next);
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.Acks("x17").size(), 0u);
  EXPECT_EQ(inbox_.All().size(), 1u);
}

TEST_P(IntakeTest, ShardAcknowledgementsRemoveTheTaskWithTheLastShard) {
  StartAgent();
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "m5";
  task.State = types::MSG_SENDING_RESULT_OK;
  ASSERT_TRUE(Store().SetNoExpiration(task.MsgType, task.MsgKey, task).ok());
  std::vector<types::MessageExtend> shards;
  for (auto [id, seq] : {std::pair{"m5", "0"}, {"m5", "1"}, {"m55", "0"}}) {
    types::MessageExtend shard = task;
    shard.MsgKey = id;
    shard.MemberKey = store::MemberKey(id, seq);
    shards.push_back(shard);
  }
  ASSERT_TRUE(Store().BatchSaveMembers(shards).ok());
  auto left = [&](const std::string& id) {
    auto got = Store().BatchGetByPrefix(store::MemberPrefix(id));
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->size() : 0u;
  };

  SendToAgent("", {{"ACK", "1"}, {"messageId", "m5"}, {"seq", "0"}});
  ASSERT_TRUE(dist_->Events().WaitFor(Stage::kShardAcknowledged, "m5", 1, kWait));
  EXPECT_EQ(left("m5"), 1u);
  EXPECT_TRUE(Store().LoadMsgFromDB(task.MsgType, "m5").ok());
  EXPECT_TRUE(Store().Get(task.MsgType, "m5"));

  EXPECT_TRUE(audit_->Of("m5").empty());
  SendToAgent("", {{"ACK", "1"}, {"messageId", "m5"}, {"seq", "1"}});
  ASSERT_TRUE(dist_->Events().WaitFor(Stage::kShardAcknowledged, "m5", 2, kWait));
  EXPECT_EQ(audit_->Of("m5"), std::vector<std::string>{"acknowledged"});
  EXPECT_EQ(left("m5"), 0u);
  EXPECT_FALSE(Store().LoadMsgFromDB(task.MsgType, "m5").ok());
  EXPECT_FALSE(Store().Get(task.MsgType, "m5"));
  // Message m55's shard shares the text "m5" but not the prefix.
  EXPECT_EQ(left("m55"), 1u);
  // Acknowledgements never reach the consumers and are never answered.
  EXPECT_TRUE(dist_->MsgChan()->TryReceive().empty());
  EXPECT_TRUE(inbox_.All().empty());
}

// The client has one delivery thread for every publication. An acknowledgement that waits on the
// store there (a slow disk, a compaction) would hold up every task behind it.
TEST_P(IntakeTest, ShardAcknowledgementNeverHoldsUpTheClientThread) {
  StartAgent(&env_);
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "m6";
  task.State = types::MSG_SENDING_RESULT_OK;
  ASSERT_TRUE(Store().Put(store::EventKey("m6"), task).ok());
  std::vector<types::MessageExtend> shards;
  for (const char* seq : {"0", "1"}) {
    types::MessageExtend shard = task;
    shard.MemberKey = store::MemberKey("m6", seq);
    shards.push_back(shard);
  }
  ASSERT_TRUE(Store().BatchSaveMembers(shards).ok());

  env_.Shut();
  SendToAgent("", {{"ACK", "1"}, {"messageId", "m6"}, {"seq", "0"}});
  ASSERT_TRUE(env_.WaitHeld(1, kWait)) << "the acknowledgement never reached the store";
  // The client library receives for every session of the process on that one thread: while it
  // waits, even the server's publication cannot be sent, hence its own thread here.
  auto send = std::async(std::launch::async, [&] { SendTask(event::SCRIPT, "m7"); });
  auto record = TakeOffered();
  env_.Open();
  send.wait();
  ASSERT_TRUE(record) << "the task waited behind the acknowledgement";
  EXPECT_EQ(record->MsgKey, "m7");

  ASSERT_TRUE(dist_->Events().WaitFor(Stage::kShardAcknowledged, "m6", 1, kWait));
  EXPECT_FALSE(*Store().DB().Has(store::MemberKey("m6", "0")));
  EXPECT_TRUE(*Store().DB().Has(store::EventKey("m6")));
}

// Between the duplicate check and the end of the task's acknowledgement (up to 10 s on a slow
// broker) the task is in flight: a redelivery in that time must not be taken in, acknowledged
// or queued a second time.
TEST_P(IntakeTest, RedeliveryWhileTheTaskIsAcknowledgedIsNotTakenInAgain) {
  StartAgent();
  SendTask(event::SCRIPT, "r1");
  auto first = TakeOffered();
  ASSERT_TRUE(first);

  // A frozen broker holds the acknowledgement in flight.
  ASSERT_EQ(::kill(broker().pid(), SIGSTOP), 0);
  auto intake = std::async(std::launch::async, [&] { Intake(*first); });
  // The reservation that the copies below must meet.
  const bool checked = dist_->Events().WaitFor(Stage::kReserved, "r1", 1, kWait) &&
                       Store().Get(event::SCRIPT, "r1").has_value();

  // A copy at the callback, and a copy that got past the callback before the check.
  dist_->OnPublication(ToAgent(Envelope(event::SCRIPT, "r1"), {{"messageId", "r1"}}));
  const bool dropped = dist_->Events().WaitFor(Stage::kDropped, "r1", 1, kWait);
  const bool offered = !dist_->MsgChan()->TryReceive().empty();
  auto second = std::async(std::launch::async, [&] { Intake(*first); });
  const bool second_done = second.wait_for(seconds(5)) == std::future_status::ready;

  ASSERT_EQ(::kill(broker().pid(), SIGCONT), 0);
  intake.wait();
  second.wait();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(offered) << "the redelivery was offered to the consumers";
  EXPECT_TRUE(second_done) << "the second copy went on to be acknowledged";

  auto& wait = DistributeTestPeer::WaitTaskChan(*dist_);
  auto queued = wait.TryReceive();
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->MsgKey, "r1");
  EXPECT_TRUE(wait.TryReceive().empty()) << "queued twice";
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.Acks("r1").size(), 1u);
  EXPECT_EQ(Store().LoadMsgFromDB(event::SCRIPT, "r1")->RetryCount, 0);
}

TEST_P(IntakeTest, FullWaitChannelParksAnAcknowledgedTask) {
  StartAgent();
  auto& wait = DistributeTestPeer::WaitTaskChan(*dist_);
  for (int i = 0; i < 50; ++i) {
    types::MessageExtend filler;
    filler.MsgKey = fmt::format("filler{}", i);
    ASSERT_TRUE(wait.TrySend(filler).ok());
  }
  SendTask(event::PATCHINSTALL, "m7");
  auto record = TakeOffered();
  ASSERT_TRUE(record);
  Intake(*record);

  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.Acks("m7").size(), 1u);
  EXPECT_EQ(log_.WithPrefix("waitTaskChan is full, store this msg to db ").size(), 1u);
  auto stored = Store().LoadMsgFromDB(event::PATCHINSTALL, "m7");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->State, types::MSG_RUNNING_FAIL);
  EXPECT_FALSE(Store().Get(event::PATCHINSTALL, "m7"));
  EXPECT_EQ(wait.Size(), 50u);
}

TEST_P(IntakeTest, RegisterTaskJumpsTheQueue) {
  StartAgent();
  SendTask(event::REGISTER, "reg1");
  auto record = TakeOffered();
  ASSERT_TRUE(record);
  Intake(*record);
  auto queued = DistributeTestPeer::WaitTaskChan(*dist_).TryReceive();
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->Priority, 100);
}

// The agent sends a stored result again on two passes, then leaves it for the server to ask
// for; once its ID has left the window of completed IDs a pass removes it, shards first.
TEST_P(IntakeTest, SentResultIsDeliveredAgainTwiceThenKeptUntilItsIdLeavesTheWindow) {
  StartAgent();
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "m9";
  task.State = types::MSG_SENDING_RESULT_OK;
  ASSERT_TRUE(Store().Put(store::EventKey("m9"), task).ok());
  types::MessageExtend shard = task;
  shard.MemberKey = store::MemberKey("m9", "0");
  types::MessageExtend other = task;
  other.MsgKey = "m99";
  other.MemberKey = store::MemberKey("m99", "0");
  ASSERT_TRUE(Store().BatchSaveMembers({shard, other}).ok());

  auto& resp = DistributeTestPeer::RespChan(*dist_);
  for (int retry = 1; retry <= 2; ++retry) {
    SCOPED_TRACE(retry);
    Intake(task);
    auto again = resp.TryReceive();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->MsgKey, "m9");
    EXPECT_EQ(again->RetryCount, retry);
    EXPECT_EQ(again->State, types::MSG_SENDING_RESULT_OK);
    EXPECT_EQ(Store().LoadMsgFromDB(task.MsgType, "m9")->RetryCount, retry);
    // What delivery does once it is done.
    Store().DeleteRunCache(task);
  }
  Intake(task);
  EXPECT_TRUE(resp.TryReceive().empty());
  EXPECT_EQ(Store().LoadMsgFromDB(task.MsgType, "m9")->RetryCount, 3);
  EXPECT_FALSE(Store().Get(task.MsgType, "m9"));
  EXPECT_EQ(Store().BatchGetByPrefix(store::MemberPrefix("m9"))->size(), 1u);
  EXPECT_EQ(log_.WithPrefix(std::string(kResultKeptText)).size(), 1u);
  EXPECT_TRUE(audit_->Of("m9").empty());

  // The ID was never in the window here (as after a week, or 100,000 later tasks).
  Intake(task);
  EXPECT_TRUE(resp.TryReceive().empty());
  EXPECT_FALSE(Store().LoadMsgFromDB(task.MsgType, "m9").ok());
  EXPECT_FALSE(Store().Get(task.MsgType, "m9"));
  EXPECT_TRUE(Store().BatchGetByPrefix(store::MemberPrefix("m9"))->empty());
  EXPECT_EQ(Store().BatchGetByPrefix(store::MemberPrefix("m99"))->size(), 1u);
  EXPECT_EQ(log_.WithPrefix("[RETRY] remove!! retry count exceed max  count=3").size(), 1u);
  EXPECT_EQ(audit_->Of("m9"), std::vector<std::string>{"dropped:repeat limit"});
  // Nothing of this is a new task: no acknowledgement.
  EXPECT_TRUE(inbox_.All().empty());
}

// Restarts and server resends meet a queued task again and again before it runs; only runs
// count against the limit of three, or a task that was acknowledged would be removed untried.
TEST_P(IntakeTest, AnUnfinishedTaskCountsItsRunsNotItsEncounters) {
  StartAgent();
  auto& wait = DistributeTestPeer::WaitTaskChan(*dist_);
  types::MessageExtend task;
  task.MsgType = event::SCRIPT;
  task.MsgKey = "q1";
  task.State = types::MSG_RUNNING_FAIL;
  ASSERT_TRUE(Store().Put(store::EventKey("q1"), task).ok());
  for (int encounter = 1; encounter <= 4; ++encounter) {
    SCOPED_TRACE(encounter);
    Intake(task);
    auto queued = wait.TryReceive();
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(queued->MsgKey, "q1");
    EXPECT_EQ(queued->RetryCount, 0);
    EXPECT_EQ(Store().LoadMsgFromDB(task.MsgType, "q1")->RetryCount, 0);
    Store().DeleteRunCache(task);  // what a restart does to the running cache
  }

  // Three runs started: the next encounter removes it.
  types::MessageExtend tried = task;
  tried.RetryCount = 3;
  ASSERT_TRUE(Store().Put(store::EventKey("q1"), tried).ok());
  Intake(task);
  EXPECT_TRUE(wait.TryReceive().empty());
  EXPECT_FALSE(Store().LoadMsgFromDB(task.MsgType, "q1").ok());
  EXPECT_EQ(log_.WithPrefix("[RETRY] remove!! retry count exceed max  count=3").size(), 1u);
}

TEST_P(IntakeTest, UndecryptableOrMalformedPayloadIsDropped) {
  StartAgent();
  mqtt::Publication p;
  p.topic = fmt::format("agent/{}", kUuid);
  p.qos = 1;
  p.payload = std::make_shared<const std::string>("%%% not an envelope %%%");
  p.properties.user_properties = {{"messageId", "bad"}};
  ASSERT_TRUE(server_->Publish(ctx_, p).ok());
  ASSERT_TRUE(log_.WaitFor(GetParam() ? "[REVIVE MQ] 解密消息失败,错误原因是:"
                                      : "[REVIVE MQ] 消息类型不支持!"));
  EXPECT_TRUE(dist_->MsgChan()->TryReceive().empty());
}

TEST_P(IntakeTest, ReleaseTwiceClosesOnce) {
  StartAgent();
  dist_->Release(ctx_);
  EXPECT_TRUE(dist_->IsClosedMsgChan());
  EXPECT_TRUE(dist_->IsClosedRespMsgChan());
  EXPECT_TRUE(dist_->IsClosedWaitTaskChan());
  EXPECT_TRUE(dist_->IsClosedErrChan());
  EXPECT_TRUE(dist_->MsgChan()->IsClosed());
  dist_->Release(ctx_);
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& e : log_.Entries()) n += e.message == text;
    return n;
  };
  EXPECT_EQ(count("db release"), 1);
  EXPECT_EQ(count("db release complete"), 2);
  EXPECT_TRUE(log_.WithPrefix("mqtt disconnect err:").empty());
}

TEST_P(IntakeTest, ReleaseReturnsPromptlyWhileTasksBlock) {
  StartAgent();
  dist_->RegisterConsumerMust(ctx_, 5);
  SendTask(event::PATCHINSTALL, "m8");
  ASSERT_TRUE(inbox_.WaitFor(1));
  auto [wait_ctx, cancel] = base::Context::WithTimeout(ctx_, kWait);
  auto started = handler_->started.Receive(wait_ctx);
  cancel();
  ASSERT_TRUE(started.ok()) << "the handler never started";

  // The caller's context is still running: Release itself must end the tasks.
  auto released = std::async(std::launch::async, [&] { dist_->Release(ctx_); });
  if (released.wait_for(kWait) != std::future_status::ready) {
    cancel_();  // lets the test end; the dispatcher failed to stop on its own
    FAIL() << "Release did not return while the handler blocked";
  }
  EXPECT_TRUE(log_.WithPrefix("db release complete").size() >= 1u);
}

INSTANTIATE_TEST_SUITE_P(Cipher, IntakeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace oska::pool
