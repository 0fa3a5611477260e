// End to end: a handler returns a large output (50 and 200 MB by default); measured is the time
// from the handler's return to the arrival of the last result shard at a server client that
// acknowledges every shard, as the real server does, with the payload cipher off and on, and the
// peak resident memory meanwhile. Each size and cipher mode runs in a process of its own, so
// that one run's heap does not count in the next one's peak. Beside it, on the same machine and
// broker, the time that `openssl enc -aes-256-cbc -base64` plus one `mosquitto_pub` of the same
// bytes take, so that the overhead of the agent's path shows.
//
// Usage: large_result_bench [megabytes...]
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Counts the shards of one message, notes when the last distinct one arrived, and queues an
// acknowledgement for each (sent from a thread of the bench: the client's delivery thread must
// not wait on a publish).
class Receiver {
 public:
  void Add(const mqtt::Publication& p) {
    // Only result shards count: the task acknowledgement comes first on the same topic.
    if (p.retain || p.properties.UserProperty("ACK") != "0") return;
    base::MutexLock lock(mu_);
    ++got_;
    bytes_ += p.payload->size();
    const std::string seq = p.properties.UserProperty("seq");
    seen_.insert(seq);
    acks_.push_back(seq);
    const std::string total = p.properties.UserProperty("total");
    expected_ = total.empty() ? 1 : (std::stoull(total) + kMtu - 1) / kMtu;
    if (seen_.size() >= expected_) last_ = Clock::now();
    cv_.SignalAll();
  }
  // The next sequence number to acknowledge; empty once `stop` is set and nothing is left.
  std::string NextAck(const std::atomic<bool>& stop) {
    base::MutexLock lock(mu_);
    while (acks_.empty() && !stop.load()) {
      cv_.WaitUntil(mu_, Clock::now() + std::chrono::milliseconds(50));
    }
    if (acks_.empty()) return "";
    std::string seq = std::move(acks_.front());
    acks_.erase(acks_.begin());
    return seq;
  }
  std::size_t expected() {
    base::MutexLock lock(mu_);
    return expected_;
  }
  bool Wait(std::chrono::seconds t) {
    const auto until = Clock::now() + t;
    base::MutexLock lock(mu_);
    while (expected_ == 0 || seen_.size() < expected_) {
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
  std::set<std::string> seen_ GUARDED_BY(mu_);
  std::vector<std::string> acks_ GUARDED_BY(mu_);
  Clock::time_point last_ GUARDED_BY(mu_);
};

struct Figures {
  double seconds = -1;
  std::int64_t base_kb = -1;  // RSS before the task, the bench's own copy of the result included
  std::int64_t peak_kb = -1;
  std::size_t shards = 0;
  std::size_t expected = 0;
  std::size_t bytes = 0;
  bool store_empty = false;  // every shard acknowledged and the task removed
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

  std::atomic<bool> stop_acks{false};
  std::thread acker([&] {
    while (true) {
      const std::string seq = receiver.NextAck(stop_acks);
      if (seq.empty()) return;
      mqtt::Publication ack;
      ack.qos = 1;
      ack.topic = "agent/bench-agent";
      ack.properties.user_properties = {{"ACK", "1"}, {"messageId", "big"}, {"seq", seq}};
      (void)server.Publish(ctx, ack);
    }
  });

  f.base_kb = ReadStatusKb("VmRSS:");
  ResetPeak();
  (void)server.Publish(ctx, p);
  if (receiver.Wait(std::chrono::seconds(300))) {
    const auto start = Clock::time_point(Clock::duration(returned.load()));
    f.seconds = std::chrono::duration<double>(receiver.last() - start).count();
  }
  f.peak_kb = ReadStatusKb("VmHWM:");
  // The last acknowledgement removes the task; a resend after that would still be counted.
  for (int i = 0; i < 200 && !f.store_empty; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto member = dispatcher->storeService()->DB().HasPrefix("oska_member_big_");
    f.store_empty = !dispatcher->storeService()->LoadMsgFromDB(event::SCRIPT, "big").ok() &&
                    member.ok() && !*member;
  }
  f.shards = receiver.got();
  f.expected = receiver.expected();
  f.bytes = receiver.bytes();
  stop_acks = true;
  acker.join();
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

namespace oska::bench {
namespace {

types::Result ResultOf(std::size_t mb) {
  types::Result r;
  r.Content = "ok";
  r.Data = MakeOutput(mb << 20);
  r.UUID = "bench-agent";
  r.MsgId = "big";
  r.Type = event::SCRIPT;
  return r;
}

// One size and cipher mode in this process; prints one line of figures.
int RunOne(std::size_t mb, bool cipher_on) {
  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) {
    std::cerr << "broker: " << broker.error().text() << "\n";
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("oska-bench-{}", ::getpid());
  // The handler's result is the JSON of a Result carrying the output.
  const std::string result = types::Marshal(ResultOf(mb));
  auto f = RunAgent(**broker, result, cipher_on, dir);
  const double size_mib = result.size() / 1048576.0;
  fmt::print(
      "agent {:3} MB cipher_enable={:5}: {:.3f} s handler return to last shard, shards "
      "published {} expected {}, {:.1f} MiB on the wire, peak RSS {} MiB ({:.2f}x the result "
      "above the {} MiB before the task), store empty after acknowledgements: {}\n",
      mb, cipher_on, f.seconds, f.shards, f.expected, f.bytes / 1048576.0, f.peak_kb / 1024,
      (f.peak_kb - f.base_kb) / 1024.0 / size_mib, f.base_kb / 1024, f.store_empty ? "yes" : "no");
  std::fflush(stdout);
  return f.seconds > 0 && f.shards == f.expected && f.store_empty ? 0 : 2;
}

// The same bytes through the command-line tools, on a broker of their own.
void RunTools(std::size_t mb) {
  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) return;
  const fs::path dir = fs::temp_directory_path() / fmt::format("oska-bench-tools-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path raw = dir / "result.json";
  const fs::path enc = dir / "result.b64";
  {
    std::ofstream out(raw, std::ios::binary);
    out << types::Marshal(ResultOf(mb));
  }
  const std::string pub = fmt::format("mosquitto_pub -h {} -p {} -q 1 -t bench/tools -f ",
                                      (*broker)->host(), (*broker)->port());
  const double t_pub_raw = TimeCommand(pub + raw.string());
  const double t_enc =
      TimeCommand(fmt::format("openssl enc -aes-256-cbc -base64 -K {} -iv {} -in {} -out {}",
                              Hex(kKey), Hex(kIV), raw.string(), enc.string()));
  const double t_pub_enc = TimeCommand(pub + enc.string());
  fmt::print(
      "tools {:3} MB: mosquitto_pub of the plain bytes {:.3f} s; openssl enc {:.3f} s + "
      "mosquitto_pub {:.3f} s = {:.3f} s\n",
      mb, t_pub_raw, t_enc, t_pub_enc, t_enc + t_pub_enc);
  std::fflush(stdout);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace oska::bench

int main(int argc, char** argv) {
  using namespace oska::bench;
  if (argc == 4 && std::string(argv[1]) == "--one") {
    return RunOne(std::strtoull(argv[2], nullptr, 10), std::string(argv[3]) == "1");
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {50, 200};

  fmt::print("shard size {} bytes; each agent run in a process of its own\n", kMtu);
  std::fflush(stdout);
  int failed = 0;
  for (std::size_t mb : sizes) {
    for (bool cipher_on : {false, true}) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string size = std::to_string(mb);
        ::execl("/proc/self/exe", argv[0], "--one", size.c_str(), cipher_on ? "1" : "0",
                static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        ++failed;
      }
    }
    RunTools(mb);
  }
  return failed == 0 ? 0 : 1;
}
