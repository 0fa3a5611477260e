// `oska-sim send` against a real broker and a small fake agent written here, which answers the
// way the agent's wire contract says: a task acknowledgement, then result shards.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "support/mosquitto_fixture.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

namespace oska::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake agent subscribes as agent/u-1, and the simulator is given the same value with --uuid.
constexpr char kUuid[] = "u-1";
// The topic that every reply from the fake agent is published on.
constexpr char kReturn[] = "agent-return-topic";

// Looks up a user property by key in the Paho C struct behind the properties and returns the first
// match. It returns "" when the key is absent, so a missing property and an empty one look the
// same.
std::string Prop(const ::mqtt::properties& props, const std::string& key) {
  const MQTTProperties& c = props.c_struct();
  for (int i = 0; i < c.count; ++i) {
    const MQTTProperty& p = c.array[i];
    if (p.identifier == MQTTPROPERTY_CODE_USER_PROPERTY &&
        std::string(p.value.data.data, p.value.data.len) == key) {
      return std::string(p.value.value.data, p.value.value.len);
    }
  }
  return "";
}

// The fake agent subscribes to agent/<uuid> at QoS 1 and answers each task from the client's
// callback thread, under mu_, as its Mode says. Acknowledgements sent back by the simulator
// (ACK=1) are only recorded.
class FakeAgent {
 public:
  // kDropFirst ignores the first copy of every task, as an agent whose intake is full does.
  enum class Mode { kAnswer, kSilent, kAckOnly, kDropLastShard, kBadSign, kRedeliver, kDropFirst };

  FakeAgent(const std::string& uri, Mode mode, const utils::AESCipher* cipher)
      : mode_(mode),
        cipher_(cipher),
        client_(uri, "fake-agent", ::mqtt::create_options(MQTTVERSION_5), nullptr) {
    // The callback is set before connect, so no message that arrives after the subscribe can be
    // missed.
    client_.set_message_callback([this](::mqtt::const_message_ptr m) { OnMessage(m); });
    ::mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_5);
    opts.set_clean_start(true);
    client_.connect(opts)->wait_for(10s);
    client_.subscribe(std::string("agent/") + kUuid, 1)->wait_for(10s);
  }
  // Disconnect errors are swallowed, so a broker that is already gone doesn't throw from the
  // destructor.
  ~FakeAgent() {
    try {
      client_.disconnect()->wait_for(5s);
    } catch (const ::mqtt::exception&) {
    }
  }

  // What the fake handler answers, "{id}" replaced by the message ID; set before the task comes.
  std::string result;

  // The tag, message ID and decrypted text of the last task, plus every seq the simulator
  // acknowledged, with repeats kept in the multiset.
  struct Seen {
    std::string task_plaintext, tag, message_id;
    std::multiset<std::string> acked_seqs;
  };
  // Returns a copy taken under the lock, so the test reads a consistent snapshot while the
  // callback thread may still be running.
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Publish(const std::string& payload,
               const std::vector<std::pair<std::string, std::string>>& props) {
    // Replies are published at QoS 1 with the retained flag set.
    auto msg = ::mqtt::make_message(kReturn, payload, 1, true);
    ::mqtt::properties p;
    for (const auto& [k, v] : props) p.add(::mqtt::property(::mqtt::property::USER_PROPERTY, k, v));
    msg->set_properties(p);
    client_.publish(msg);
  }

  // Shard i carries ACK=0, the task's message ID and tag, its seq in decimal, and the sign and
  // total shared by every shard of this answer. Callers hold mu_.
  void SendShard(std::size_t i) {
    Publish(pieces_[i], {{"ACK", "0"},
                         {"messageId", seen_.message_id},
                         {"uuid", kUuid},
                         {"seq", std::to_string(i)},
                         {"tag", seen_.tag},
                         {"sign", sign_},
                         {"total", total_}});
  }

  void OnMessage(::mqtt::const_message_ptr m) {
    std::lock_guard lock(mu_);
    const auto& props = m->get_properties();
    // An acknowledgement from the simulator records only its seq.
    if (Prop(props, "ACK") == "1") {
      seen_.acked_seqs.insert(Prop(props, "seq"));
      return;
    }
    std::string plain = m->get_payload_str();
    // A payload that fails to decrypt becomes empty, so no messageId is found and nothing is
    // answered.
    if (cipher_) plain = cipher_->Decrypt(plain).value_or("");
    seen_.task_plaintext = plain;
    seen_.tag = Prop(props, "tag");
    // The message ID comes from the body: 8 digits, 4 digits, then JSON with messageId.
    auto pos = plain.find("\"messageId\":\"");
    // kSilent records the task but stops before taking its ID, so it neither acknowledges nor
    // answers.
    if (pos == std::string::npos || mode_ == Mode::kSilent) return;
    // 13 is the length of "messageId":" with its quotes, so pos lands on the ID's first character;
    // the ID runs to the next quote.
    pos += 13;
    seen_.message_id = plain.substr(pos, plain.find('"', pos) - pos);
    // The insert succeeds only for an ID not seen before, so the first copy of each task is
    // ignored and a resend of it is answered.
    if (mode_ == Mode::kDropFirst && dropped_.insert(seen_.message_id).second) return;
    // The task acknowledgement is sent first: ACK=1 with an empty payload, before any shard.
    Publish("", {{"ACK", "1"}, {"messageId", seen_.message_id}, {"uuid", kUuid}});
    if (mode_ == Mode::kAckOnly) return;

    std::string answer = result;
    // Fills in the task's own ID wherever the template says {id}, as soak's template does in both
    // content and messageId.
    for (auto at = answer.find("{id}"); at != std::string::npos; at = answer.find("{id}")) {
      answer.replace(at, 4, seen_.message_id);
    }
    // With a cipher, the answer is GBK-quoted before it is cut, as encrypted multi-shard results
    // are.
    std::string wire = cipher_ ? QuoteGBK(answer).value() : answer;
    // Two pieces, with the first taking the odd byte: a 9-byte wire is cut into 5 and 4 bytes.
    std::size_t size = (wire.size() + 1) / 2;
    pieces_ = {wire.substr(0, size), wire.substr(size)};
    if (cipher_) {
      for (auto& p : pieces_) p = cipher_->Encrypt(p).value();
    }
    // The sign covers the unquoted answer, while total is the wire length; kBadSign adds 1 so the
    // sum can no longer match.
    sign_ = std::to_string(adler32(1, reinterpret_cast<const Bytef*>(answer.data()),
                                   static_cast<uInt>(answer.size())) +
                           (mode_ == Mode::kBadSign ? 1 : 0));
    total_ = std::to_string(wire.size());
    SendShard(0);
    // kDropLastShard withholds seq 1, so the simulator never receives all the bytes.
    if (mode_ != Mode::kDropLastShard) SendShard(1);
    if (mode_ == Mode::kRedeliver) {
      // Deliver again whatever has not been acknowledged, once, like the retry ticker.
      redeliver_ = std::thread([this] {
        std::this_thread::sleep_for(1s);
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
          if (!seen_.acked_seqs.count(std::to_string(i))) SendShard(i);
        }
      });
    }
  }

 public:
  // Waits for the redelivery thread; it does nothing in modes that never start one.
  void JoinRedelivery() {
    if (redeliver_.joinable()) redeliver_.join();
  }

 private:
  Mode mode_;
  const utils::AESCipher* cipher_;
  ::mqtt::async_client client_;
  // Guards seen_, pieces_, sign_, total_ and dropped_, which both the callback thread and the
  // redelivery thread touch.
  std::mutex mu_;
  Seen seen_;
  // The wire pieces of the latest answer, encrypted when there is a cipher, indexed by seq.
  std::vector<std::string> pieces_;
  std::string sign_, total_;
  // IDs of tasks whose first copy kDropFirst has already ignored.
  std::set<std::string> dropped_;
  std::thread redeliver_;
};

struct RunResult {
  // Stays -1 when popen fails or the process does not exit normally.
  int status = -1;
  std::string out, err;
};

// Runs the real simulator binary; its own --timeout bounds the run.
RunResult RunSim(const std::string& args) {
  // stderr is sent to a temp file named for the process, because popen captures only stdout; out
  // therefore holds stdout alone.
  fs::path err = fs::temp_directory_path() / ("sim-send-err-" + std::to_string(::getpid()));
  // The command runs through the shell, so each single-quoted --body value in the tests reaches
  // the program as one argument.
  std::string cmd = std::string(OSKA_SIM_BIN) + " " + args + " 2>" + err.string();
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // pclose waits for the process to exit, and WEXITSTATUS extracts the simulator's own exit code,
  // which the tests compare.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(err);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  fs::remove(err);
  return r;
}

// Each test gets its own mosquitto broker and a newly written payload key file. cipher_ is built
// from that same key, so the fake agent and the simulator's --key-file agree.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.error().text();
    broker_ = std::move(*b);
    dir_ = fs::temp_directory_path() / ("sim-send-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto key = utils::WritePayloadKeyFile(dir_ / "payload.key");
    ASSERT_TRUE(key.ok()) << key.error().text();
    cipher_ = std::make_unique<utils::AESCipher>(*utils::AESCipher::Create(*key));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The arguments every send shares: broker, uuid, type, timeout in seconds and tag t-9, with the
  // test's own flags appended last.
  std::string Args(const std::string& extra, int timeout = 10,
                   const std::string& type = "SCRIPT") const {
    return "send --broker " + broker_->uri() + " --uuid " + kUuid + " --type " + type +
           " --timeout " + std::to_string(timeout) + " --tag t-9 " + extra;
  }

  std::unique_ptr<testing::MosquittoBroker> broker_;
  fs::path dir_;
  std::unique_ptr<utils::AESCipher> cipher_;
};

// messageId m-1 matches the bodies the tests send, and the non-ASCII content exercises GBK quoting
// on the encrypted path.
const std::string kResult =
    R"({"code":0,"content":"执行成功 done","data":{"stdout":"a b"},"messageId":"m-1","type":6})";

TEST_F(SendTest, EncryptedTaskAndTwoQuotedShards) {
  FakeAgent agent(broker_->uri(), FakeAgent::Mode::kAnswer, cipher_.get());
  agent.result = kResult;
  // The simulator encrypts the task with the key file, and the fake agent decrypts it with
  // cipher_.
  RunResult r = RunSim(Args("--cipher --key-file " + (dir_ / "payload.key").string() +
                            R"( --body '{"messageId":"m-1","script":"中文"}')"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kResult + "\n");
  auto seen = agent.seen();
  // Eight digits of length in characters, four of type, then the body as given.
  EXPECT_EQ(seen.task_plaintext, R"(000000330006{"messageId":"m-1","script":"中文"})");
  EXPECT_EQ(seen.tag, "t-9");
  // The simulator acknowledged each of the two shards exactly once.
  EXPECT_EQ(seen.acked_seqs, (std::multiset<std::string>{"0", "1"}));
}

TEST_F(SendTest, ExitStatusTellsWhatWentWrong) {
  struct Case {
    FakeAgent::Mode mode;
    int status;
    const char* err;
  };
  // Exit status 3 means no task acknowledgement, 4 means the result was still incomplete at the
  // timeout, and 5 means a sign mismatch; stdout stays empty in every case.
  for (const Case& c : {Case{FakeAgent::Mode::kSilent, 3, "no acknowledgement"},
                        Case{FakeAgent::Mode::kAckOnly, 4, "incomplete"},
                        Case{FakeAgent::Mode::kDropLastShard, 4, "bytes"},
                        Case{FakeAgent::Mode::kBadSign, 5, "does not match the Adler-32"}}) {
    SCOPED_TRACE(c.status);
    // A fresh fake agent for each case; the previous one disconnects at the end of its iteration.
    FakeAgent agent(broker_->uri(), c.mode, nullptr);
    agent.result = kResult;
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunSim(Args(R"(--body '{"x":1}')", 2));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // With --timeout 2, the 8-second bound checks that the simulator stops at its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

TEST_F(SendTest, WithheldAcknowledgementIsAwaitedAndGivenOnRedelivery) {
  FakeAgent agent(broker_->uri(), FakeAgent::Mode::kRedeliver, nullptr);
  agent.result = kResult;
  // --ack-except 1 keeps the simulator from acknowledging seq 1 when it first arrives. The fake
  // agent's redelivery then sends seq 1 again, and that delivery is logged and acknowledged.
  RunResult r = RunSim(Args(R"(--ack-except 1 --body '{"messageId":"m-1"}')"));
  // The redelivery thread is joined before the agent goes out of scope.
  agent.JoinRedelivery();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kResult + "\n");
  EXPECT_NE(r.err.find("seq 1 delivered again"), std::string::npos) << r.err;
  // seq 0 is acknowledged once, and seq 1 once, only on its second delivery.
  EXPECT_EQ(agent.seen().acked_seqs, (std::multiset<std::string>{"0", "1"}));
}

TEST_F(SendTest, NoAckLeavesShardsUnacknowledged) {
  FakeAgent agent(broker_->uri(), FakeAgent::Mode::kAnswer, nullptr);
  agent.result = kResult;
  // With --no-ack the result still completes, but no ACK goes back for any shard.
  RunResult r = RunSim(Args(R"(--no-ack --body '{"messageId":"m-1"}')"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(agent.seen().acked_seqs.empty());
}

TEST_F(SendTest, BadInputIsRefusedBeforeAnythingIsSent) {
  FakeAgent agent(broker_->uri(), FakeAgent::Mode::kAnswer, nullptr);
  // Each set is refused with status 1 and a message on stderr: a messageId that is not a string, a
  // body that is not JSON, timeout 0, an unreadable key file, a non-numeric seq in --ack-except,
  // and --no-ack combined with --ack-except.
  for (const std::string args :
       {R"(--body '{"messageId":5}')", R"(--body 'not json')", "--body '{}' --timeout 0",
        "--cipher --key-file /nonexistent --body '{}'", "--ack-except 1,x --body '{}'",
        "--no-ack --ack-except 1 --body '{}'"}) {
    SCOPED_TRACE(args);
    RunResult r = RunSim(Args(args));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  {
    // An unknown --type name is refused too, and the message names the fault.
    RunResult r = RunSim(Args("--body '{}'", 10, "NOPE"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("unknown message type"), std::string::npos) << r.err;
  }
  // No task reached the fake agent in any of these runs.
  EXPECT_TRUE(agent.seen().task_plaintext.empty());
}

}  // namespace
}  // namespace oska::sim

namespace oska::sim {
namespace {

TEST_F(SendTest, ScenarioReportsCompletenessAndLatency) {
  FakeAgent agent(broker_->uri(), FakeAgent::Mode::kAnswer, nullptr);
  agent.result = kResult;
  // scenario sends --count tasks at --rate and prints a single JSON report on stdout; the type is
  // given as the number 6.
  RunResult r = RunSim("scenario --broker " + broker_->uri() + " --uuid " + kUuid +
                       " --type 6 --body '{\"x\":1}' --count 5 --rate 50 --timeout 10");
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["count"], 5);
  EXPECT_EQ(report["complete"], 5);
  EXPECT_EQ(report["acked"], 5);
  EXPECT_TRUE(report["failures"].empty());
  EXPECT_LE(report["latencyMs"]["min"].get<double>(), report["latencyMs"]["median"].get<double>());
  EXPECT_LE(report["latencyMs"]["median"].get<double>(), report["latencyMs"]["max"].get<double>());

  // Nobody listens on another UUID: the run ends at its time limit and says what is missing.
  RunResult none = RunSim("scenario --broker " + broker_->uri() +
                          " --uuid nobody --type 6 --body '{}' --count 3 --burst --timeout 1");
  // No agent listens on "nobody", so the run exits with 4, and each of the 3 tasks is listed as a
  // failure.
  EXPECT_EQ(none.status, 4) << none.err;
  auto empty = nlohmann::json::parse(none.out);
  EXPECT_EQ(empty["complete"], 0);
  EXPECT_EQ(empty["failures"].size(), 3u);
}

TEST_F(SendTest, SoakSendsAgainWhatGotNoResultAndKnowsWhoseResultItIs) {
  fs::path report = dir_ / "tasks.jsonl";
  // Both runs write to the same report path, and the second run's first line is read as its own,
  // so each run rewrites the file with one JSON line per task.
  auto soak = [&](int count) {
    return RunSim("soak --broker " + broker_->uri() + " --uuid " + kUuid + " --count " +
                  std::to_string(count) +
                  " --spread 0.2 --resend-after 1 --timeout 10 --quiet 0 --marker-dir " +
                  (dir_ / "markers").string() + " --report " + report.string());
  };
  {
    // kDropFirst ignores the first copy of every task, so each task needs a resend: 2 tasks, 2
    // resends and 4 publications, 2 per task.
    FakeAgent agent(broker_->uri(), FakeAgent::Mode::kDropFirst, nullptr);
    // {id} puts each task's own ID into content as well, so the result names its task.
    agent.result = R"({"code":0,"content":"soak task {id} done","messageId":"{id}","type":6})";
    RunResult r = soak(2);
    ASSERT_EQ(r.status, 0) << r.err;
    auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["complete"], 2);
    EXPECT_EQ(summary["resent"], 2);
    EXPECT_EQ(summary["publications"], 4);
    std::ifstream lines(report);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      auto task = nlohmann::json::parse(line);
      EXPECT_EQ(task["status"], "ok") << line;
      EXPECT_EQ(task["publications"], 2) << line;
      EXPECT_TRUE(task["acked"].get<bool>()) << line;
      ++n;
    }
    EXPECT_EQ(n, 2);
    // The task is the script that marks its run under the marker directory.
    std::string plain = agent.seen().task_plaintext;
    EXPECT_NE(plain.find(R"("script":")"), std::string::npos) << plain;
  }
  {
    // A verified result that names another task is not this task's.
    FakeAgent agent(broker_->uri(), FakeAgent::Mode::kAnswer, nullptr);
    // Here content names "other" instead of the task's ID, so the result passes the Adler-32 check
    // but is refused as another task's: exit 4, nothing complete, and verify-failed in the report.
    agent.result = R"({"code":0,"content":"soak task other done","messageId":"{id}","type":6})";
    RunResult r = soak(1);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["complete"], 0);
    std::ifstream lines(report);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    auto task = nlohmann::json::parse(line);
    EXPECT_EQ(task["status"], "verify-failed");
    EXPECT_NE(task["detail"].get<std::string>().find("not this task's"), std::string::npos);
  }
}

}  // namespace
}  // namespace oska::sim
