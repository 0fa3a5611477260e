// End to end: a handler returns a large output (50 MB by default); measured is the time from the
// handler's return to the arrival of the last result shard at a server client, with the
// payload cipher off and on, and the peak resident memory of the process meanwhile. Beside it,
// on the same machine and broker, the time that `openssl enc -aes-256-cbc -base64` plus one
// `mosquitto_pub` of the same bytes take, so that the overhead of the agent's path shows.
//
// Usage: large_result_bench [megabytes]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/mutex.h"
#include "base/random.h"
#include "config/options.h"
#include "mqtt/broker_url.h"
#include "mqtt/run.h"
#include "mqtt/session.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "msg/pool/distribute.h"
#include "store/service.h"
#include "support/mosquitto_fixture.h"
#include "utils/aes_cipher.h"

namespace oska::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kMtu = 750000;
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kIV = "fedcba9876543210";

// Output shaped like a package manager's: words, spaces, digits and newlines.
std::string MakeOutput(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += fmt::format("  Installing : pkg-{:06d}-1.{}.{}-3.el8.x86_64    {}/{}\n", i, i % 17,
                       i % 5, i, bytes / 64);
  }
  out.resize(bytes);
  return out;
}

std::int64_t ReadStatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Resets the kernel's peak-RSS mark so each run reports its own peak.
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

class BigHandler : public event::IEventHandler {
 public:
  BigHandler(std::int64_t type, const std::string* result, std::atomic<Clock::rep>* returned)
      : type_(type), result_(result), returned_(returned) {}
  types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                               const types::MessageExtend&) override {
    types::ExecutorTask t;
    t.HandlerEventFunc = [this](const base::ContextPtr&, const types::MessageExtend&) {
      base::Result<std::string> r(*result_);
      returned_->store(Clock::now().time_since_epoch().count());
      return r;
    };
    t.IsRunning = event::IsRunning(stats, type_);
    t.HasConflictEvent = event::HasConflictEvent(stats, type_, event::ConflictRule::UnlessAlone());
    return t;
  }

 private:
  std::int64_t type_;
  const std::string* result_;
  std::atomic<Clock::rep>* returned_;
};

// Counts the shards of one message and notes when the last one arrived.
class Receiver {
 public:
  void Add(const mqtt::Publication& p) {
    // Only result shards count: the task acknowledgement comes first on the same topic.
    if (p.retain || p.properties.UserProperty("ACK") != "0") return;
    base::MutexLock lock(mu_);
    ++got_;
    bytes_ += p.payload->size();
    const std::string total = p.properties.UserProperty("total");
    expected_ = total.empty() ? 1 : (std::stoull(total) + kMtu - 1) / kMtu;
    if (got_ >= expected_) {
      last_ = Clock::now();
      cv_.SignalAll();
    }
  }
  bool Wait(std::chrono::seconds t) {
    const auto until = Clock::now() + t;
    base::MutexLock lock(mu_);
    while (expected_ == 0 || got_ < expected_) {
      if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) return false;
    }
    return true;
  }
  Clock::time_point last() {
    base::MutexLock lock(mu_);
    return last_;
  }
  std::size_t got() {
    base::MutexLock lock(mu_);
    return got_;
  }
  std::size_t bytes() {
    base::MutexLock lock(mu_);
    return bytes_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::size_t got_ GUARDED_BY(mu_) = 0;
  std::size_t expected_ GUARDED_BY(mu_) = 0;
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_ GUARDED_BY(mu_);
};

struct Figures {
  double seconds = -1;
  std::int64_t peak_kb = -1;
  std::size_t shards = 0;
  std::size_t bytes = 0;
  std::int64_t state = -1;
};

Figures RunAgent(const testing::MosquittoBroker& broker, const std::string& result, bool cipher_on,
                 const fs::path& dir) {
  Figures f;
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->Base = std::make_shared<config::Base>();
  cfg->Base->UUID = "bench-agent";
  cfg->Base->CipherEnable = cipher_on;
  cfg->Mqtt = std::make_shared<config::Mqtt>();
  cfg->Mqtt->Transport = "tcp";
  cfg->Mqtt->Host = broker.host();
  cfg->Mqtt->Port = std::to_string(broker.port());
  cfg->Mqtt->SubQos = 1;
  cfg->Mqtt->PubQos = 1;
  cfg->Mqtt->KeepAlive = 20;
  cfg->Mqtt->CleanStart = true;
  cfg->Mqtt->SExpInterval = 60;
  cfg->Mqtt->ShadingMTU = kMtu;
  cfg->Mqtt->ReturnTopic = "bench/return";
  cfg->Db = std::make_shared<config::Db>();
  cfg->Db->Path = dir.string();
  config::AgentOptions options{(dir / "agent.yaml").string(), cfg};

  auto cipher = utils::AESCipher::Create(utils::PayloadKey(kKey, kIV));
  if (!cipher.ok()) return f;

  Receiver receiver;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  mqtt::SessionSettings s;
  s.url = *mqtt::ParseBrokerUrl(broker.uri());
  s.client_id = "bench-server";
  s.topic = "bench/return";
  s.sub_qos = 1;
  s.clean_start = true;
  auto router = std::make_shared<mqtt::TopicRouter>();
  router->RegisterHandler("bench/return", [&](const mqtt::Publication& p) { receiver.Add(p); });
  mqtt::Session server(s, router, log::Default(), base::CryptoRandom(), ctx);
  server.Start();
  if (!server.AwaitConnection(ctx).ok()) return f;

  std::atomic<Clock::rep> returned{0};
  pool::Hooks hooks;
  hooks.open_store = [](const std::string& d, const log::Logger& logger) {
    return store::Service::RegisterCacheMust(std::nullopt, std::chrono::minutes(20), d, logger);
  };
  hooks.run_session = [](const base::ContextPtr& c, const std::string& path,
                         const config::AgentConfig& config,
                         const log::Logger& logger) { return mqtt::Run(c, path, config, logger); };
  hooks.build_registry = [&](const event::HandlerDeps&) {
    pool::Registry r;
    r[event::SCRIPT] = std::make_shared<BigHandler>(event::SCRIPT, &result, &returned);
    return r;
  };
  auto core = std::make_shared<log::Core>(log::Level::kWarning, log::PlainLayout,
                                          [](std::string_view line) { std::cerr << line; });
  auto d = pool::Distribute::newDistribute(ctx, 1, options.Config, options, log::Logger(core),
                                           &*cipher, hooks);
  if (!d.ok()) {
    std::cerr << "dispatcher: " << d.error().text() << "\n";
    return f;
  }
  auto dispatcher = *d;
  dispatcher->RegisterEventMust();
  dispatcher->RegisterRouterMust(ctx);
  dispatcher->RegisterConsumerMust(ctx, 5);

  const std::string body = R"({"messageId":"big"})";
  std::string payload = fmt::format("{:08d}{:04d}{}", body.size(), event::SCRIPT, body);
  if (cipher_on) payload = *cipher->Encrypt(payload);
  mqtt::Publication p;
  p.qos = 1;
  p.topic = "agent/bench-agent";
  p.payload = std::make_shared<const std::string>(payload);
  p.properties.user_properties = {{"messageId", "big"}};

  ResetPeak();
  (void)server.Publish(ctx, p);
  if (receiver.Wait(std::chrono::seconds(300))) {
    const auto start = Clock::time_point(Clock::duration(returned.load()));
    f.seconds = std::chrono::duration<double>(receiver.last() - start).count();
  }
  f.peak_kb = ReadStatusKb("VmHWM:");
  f.shards = receiver.got();
  f.bytes = receiver.bytes();
  // The task's state once delivery has written it back.
  for (int i = 0; i < 100; ++i) {
    auto r = dispatcher->storeService()->LoadMsgFromDB(event::SCRIPT, "big");
    if (r.ok() && r->State >= types::MSG_SENDING_RESULT_OK) {
      f.state = r->State;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cancel();
  dispatcher->Release(base::Context::Background());
  (void)server.Disconnect(base::Context::Background());
  fs::remove_all(dir);
  return f;
}

std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

double TimeCommand(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 ? secs : -1;
}

}  // namespace
}  // namespace oska::bench

int main(int argc, char** argv) {
  using namespace oska;
  using namespace oska::bench;
  const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) {
    std::cerr << "broker: " << broker.error().text() << "\n";
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("oska-bench-{}", ::getpid());
  fs::create_directories(dir);

  // The handler's result is the JSON of a Result carrying the output.
  types::Result r;
  r.Content = "ok";
  r.Data = MakeOutput(mb << 20);
  r.UUID = "bench-agent";
  r.MsgId = "big";
  r.Type = event::SCRIPT;
  const std::string result = types::Marshal(r);
  r.Data = nullptr;
  const std::int64_t base_kb = ReadStatusKb("VmRSS:");

  fmt::print("result: {:.1f} MiB, shard size {} bytes, RSS before runs {} MiB\n",
             result.size() / 1048576.0, kMtu, base_kb / 1024);
  for (bool cipher_on : {false, true}) {
    auto f = RunAgent(**broker, result, cipher_on, dir / "agent");
    fmt::print(
        "agent, cipher_enable={}: {:.3f} s from handler return to last shard, {} shards, "
        "{:.1f} MiB on the wire, peak RSS {} MiB, task state {}\n",
        cipher_on, f.seconds, f.shards, f.bytes / 1048576.0, f.peak_kb / 1024, f.state);
  }

  // The same bytes through the command-line tools.
  const fs::path raw = dir / "result.json";
  const fs::path enc = dir / "result.b64";
  {
    std::ofstream out(raw, std::ios::binary);
    out << result;
  }
  const std::string pub = fmt::format("mosquitto_pub -h {} -p {} -q 1 -t bench/tools -f ",
                                      (*broker)->host(), (*broker)->port());
  const double t_pub_raw = TimeCommand(pub + raw.string());
  const double t_enc =
      TimeCommand(fmt::format("openssl enc -aes-256-cbc -base64 -K {} -iv {} -in {} -out {}",
                              Hex(kKey), Hex(kIV), raw.string(), enc.string()));
  const double t_pub_enc = TimeCommand(pub + enc.string());
  fmt::print("tools: mosquitto_pub of the plain bytes {:.3f} s\n", t_pub_raw);
  fmt::print(
      "tools: openssl enc -aes-256-cbc -base64 {:.3f} s + mosquitto_pub {:.3f} s = {:.3f} s\n",
      t_enc, t_pub_enc, t_enc + t_pub_enc);
  fs::remove_all(dir);
  return 0;
}
