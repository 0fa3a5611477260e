// The heartbeat against a real local HTTPS server with a certificate made here. The machine's
// own trust store is kept out: SSL_CERT_FILE and SSL_CERT_DIR point at the test's files, which
// trust only the server's certificate. The 60 s timers and the back-off run on a FakeClock.
#include "task/heartbeat.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "process/launch.h"
#include "process/roles.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "support/trust_store.h"
#include "task/ipcheck.h"

namespace oska::task {
namespace {

using oska::testing::ScopedEnv;
using oska::testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A self-signed server certificate for 127.0.0.1.
struct ServerIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string cert_pem;

  ServerIdentity() {
    key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    cert.reset(X509_new(), X509_free);
    X509* x = cert.get();
    // Version value 2 is X.509 v3, which the extensions added below require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("heartbeat"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    // Both issuer and subject in the context are the certificate itself, so extensions are
    // resolved against this certificate.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : std::vector<std::pair<int, const char*>>{
             {NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,digitalSignature,keyCertSign"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_alt_name, "IP:127.0.0.1"}}) {
      // X509_add_ext stores its own copy, so the extension made here is freed after each addition.
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key.get(), EVP_sha256());
    // The PEM text is written into a memory BIO. Because `data` points into the BIO's buffer, it
    // is copied into cert_pem before BIO_free.
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
};

// Created on first use, on the heap and never deleted, so the same key and certificate serve both
// the trust-store environment and every server in the run, whatever the destruction order.
ServerIdentity& Identity() {
  static ServerIdentity* identity = new ServerIdentity();
  return *identity;
}

// Trusts only the test server, for the whole run.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(
    new oska::testing::PrivateTrustStore([] { return Identity().cert_pem; }));

// The management server's heartbeat endpoint: answers from a script (then "成功"), keeps the
// request bodies.
class HeartBeatServer {
 public:
  struct Answer {
    int status;
    std::string body;
  };

  HeartBeatServer() : server_(Identity().cert.get(), Identity().key.get()) {
    server_.Post("/api/hosts/heartbeat",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // The default answer, used once the script is exhausted or was never set.
                   Answer answer{200, R"({"code":"200","message":"成功"})"};
                   {
                     // Recording the request, popping the script and signalling all happen under
                     // one lock, so WaitForRequests sees a body count that matches the answers
                     // consumed. The response is filled in after the lock is released.
                     base::MutexLock lock(mu_);
                     bodies_.push_back(req.body);
                     content_types_.push_back(req.get_header_value("Content-Type"));
                     if (!script_.empty()) {
                       answer = script_.front();
                       script_.pop_front();
                     }
                     cv_.SignalAll();
                   }
                   res.status = answer.status;
                   res.set_content(answer.body, "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
  // stop() makes listen_after_bind return, which is what lets the join finish.
  ~HeartBeatServer() {
    server_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replaces whatever is left of the previous script rather than appending to it.
  void Script(std::vector<Answer> answers) {
    base::MutexLock lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<std::string> Bodies() {
    base::MutexLock lock(mu_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    base::MutexLock lock(mu_);
    return content_types_;
  }
  // The deadline is fixed once before the loop, so wakeups that find too few bodies do not extend
  // the total 10 s wait. On timeout it still reports whether the count was reached.
  bool WaitForRequests(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    base::MutexLock lock(mu_);
    while (bodies_.size() < n) {
      if (cv_.WaitUntil(mu_, deadline) == std::cv_status::timeout) return bodies_.size() >= n;
    }
    return true;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Answer> script_ GUARDED_BY(mu_);
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  std::vector<std::string> content_types_ GUARDED_BY(mu_);
};

// Only the running message IDs matter to the heartbeat; every other pool operation succeeds or
// does nothing. The IDs are copied under the lock because the beat reads them while the test
// changes them.
class FakePool : public types::IPool {
 public:
  std::vector<std::string> GetRunningMsgIDs() override {
    base::MutexLock lock(mu_);
    return running_;
  }
  void SetRunning(std::vector<std::string> ids) {
    base::MutexLock lock(mu_);
    running_ = std::move(ids);
  }
  base::Status Publish(const base::ContextPtr&, const std::string&,
                       const types::Publish&) override {
    return base::Ok();
  }
  types::ErrorChannelPtr ReadErrChan() override { return nullptr; }
  void RegisterConsumerMust(const base::ContextPtr&, int) override {}
  void RegisterEventMust() override {}
  void RegisterRouterMust(const base::ContextPtr&) override {}
  void Release(const base::ContextPtr&) override {}
  void UnregisterHandler(const base::ContextPtr&) override {}

 private:
  base::Mutex mu_;
  std::vector<std::string> running_ GUARDED_BY(mu_);
};

// The real TLS service, with the probe and rebuild counted.
class CountingTls : public HeartBeatTls {
 public:
  // Delegates to the TLS wrapper of the real service. `probes` and `rebuilds` are plain fields
  // that the test reads after Beat has returned.
  explicit CountingTls(net::TLSService& service) : inner_(ServiceTls(service)) {}
  std::shared_ptr<net::HttpTransport> Transport() override { return inner_->Transport(); }
  base::Status Validate(std::string_view address) override {
    probes.emplace_back(address);
    return inner_->Validate(address);
  }
  base::Status Rebuild() override {
    ++rebuilds;
    return inner_->Rebuild();
  }
  std::vector<std::string> probes;
  int rebuilds = 0;

 private:
  std::shared_ptr<HeartBeatTls> inner_;
};

// Every draw is 42: a start delay of 102 s, back-off extras of 42 ms.
class FixedRandom : public base::Random {
 public:
  std::uint64_t Next() override { return 42; }
};

class HeartBeatTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so logs_ and server_ exist before service_ takes the
  // logger and before the body points ServerIP at the local server's port.
  HeartBeatTest() : service_(logs_.logger()), tls_(std::make_shared<CountingTls>(service_)) {
    cfg_ = std::make_shared<config::AgentConfig>();
    cfg_->Base = std::make_shared<config::Base>();
    cfg_->Base->UUID = "u-1";
    cfg_->Base->Version = "3.2.1";
    cfg_->Base->ClientIP = "10.0.0.1";
    cfg_->Base->ServerIP = server_.Address();
  }

  // The system clock is the default; timing tests pass a FakeClock instead. The restart hook only
  // counts calls here, so an ordered reboot restarts nothing.
  HeartBeatEnv Env(base::Clock* clock = &base::SystemClock()) {
    HeartBeatEnv env;
    env.clock = clock;
    env.random = &random_;
    env.tls = tls_;
    env.restart = [this] { ++restarts_; };
    return env;
  }
  // A beat object whose own schedule never comes due during the test.
  std::unique_ptr<HeartBeat> Idle(HeartBeatEnv env) {
    return std::make_unique<HeartBeat>(cfg_, pool_, logs_.logger(), std::move(env));
  }
  // Only error-level messages, kept in log order, so ElementsAre can check the exact lines.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.Entries()) {
      if (e.level == log::Level::kError) out.push_back(e.message);
    }
    return out;
  }

  testing::LogCapture logs_;
  HeartBeatServer server_;
  net::TLSService service_;
  std::shared_ptr<CountingTls> tls_;
  FixedRandom random_;
  FakePool pool_;
  std::shared_ptr<config::AgentConfig> cfg_;
  // Atomic because the restart hook can run on the heartbeat's restart thread while the test reads
  // the count.
  std::atomic<int> restarts_{0};
};

// With no running task the body has no messageId. With two running tasks only the first is sent
// and logged. The third beat shows that the client address is read from the shared configuration
// at each beat.
TEST_F(HeartBeatTest, BodyCarriesTheConfigurationAndTheFirstRunningTask) {
  auto beat = Idle(Env());
  beat->Beat();
  pool_.SetRunning({"m-1", "m-2"});
  beat->Beat();
  // The address check may change the running configuration between beats.
  cfg_->Base->ClientIP = "10.0.0.9";
  pool_.SetRunning({});
  beat->Beat();

  auto bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(json::parse(bodies[0]),
            json({{"uuid", "u-1"}, {"version", "3.2.1"}, {"clientIp", "10.0.0.1"}}));
  EXPECT_EQ(
      json::parse(bodies[1]),
      json(
          {{"uuid", "u-1"}, {"version", "3.2.1"}, {"clientIp", "10.0.0.1"}, {"messageId", "m-1"}}));
  EXPECT_EQ(json::parse(bodies[2]),
            json({{"uuid", "u-1"}, {"version", "3.2.1"}, {"clientIp", "10.0.0.9"}}));
  EXPECT_THAT(server_.ContentTypes(), ::testing::Each("application/json"));
  EXPECT_EQ(logs_.WithPrefix("RUN MSGID:").size(), 1u);
  EXPECT_EQ(logs_.WithPrefix("RUN MSGID:")[0].message, "RUN MSGID:m-1");
  EXPECT_TRUE(Errors().empty());
}

// ipCheck writes the detected address into the same cfg_ that the beat object holds, so the next
// beat carries it without the beat object being rebuilt.
TEST_F(HeartBeatTest, TheBeatAfterTheAddressCheckChangedTheAddressCarriesTheNewOne) {
  testing::TempDir etc("oska-etc");
  config::AgentOptions options;
  options.Config = etc.File("agent.yaml");
  options.AgentConfig = cfg_;
  cfg_->Mqtt = std::make_shared<config::Mqtt>();
  cfg_->Log = std::make_shared<config::Log>();
  cfg_->Db = std::make_shared<config::Db>();
  testing::FakeRunner probe;
  probe.AnswerOthers([](const testing::FakeRunner::Call&) {
    return testing::FakeRunner::Ok("192.168.1.20,10.0.0.7\n");
  });
  auto beat = Idle(Env());
  beat->Beat();
  ipCheck(options, &pool_, logs_.logger(), probe, base::Context::Background());
  beat->Beat();

  auto bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[0])["clientIp"], "10.0.0.1");
  EXPECT_EQ(json::parse(bodies[1])["clientIp"], "10.0.0.7");
}

// `requests` is 1 when the first answer is accepted. It is 2 when that answer counts as a failure
// and the retry gets the default answer. So LastBeat is ok in every case, and no retry-error line
// is logged.
TEST_F(HeartBeatTest, AnswersDecideBetweenSuccessRetryAndRestart) {
  struct Case {
    std::string name;
    std::vector<HeartBeatServer::Answer> answers;
    std::size_t requests;
    int restarts;
    std::size_t decode_errors;
  };
  const std::string reboot_true =
      json({{"code", "200"},
            {"message", R"({"reboot":true,"status":"1","timestamp":"1700000000"})"}})
          .dump();
  const std::string reboot_false =
      json({{"code", "200"}, {"message", R"({"reboot":false})"}}).dump();
  const std::vector<Case> cases = {
      {"success text", {}, 1, 0, 0},
      {"reboot ordered", {{200, reboot_true}}, 1, 1, 0},
      {"no reboot", {{200, reboot_false}}, 1, 0, 0},
      {"message neither success nor JSON", {{200, R"({"code":"200","message":"ok"})"}}, 2, 0, 1},
      {"answer not JSON", {{200, "<html>"}}, 2, 0, 1},
      {"message of the wrong type", {{200, R"({"code":"200","message":5})"}}, 2, 0, 1},
      {"reboot of the wrong type",
       {{200, json({{"message", R"({"reboot":"yes"})"}}).dump()}},
       2,
       0,
       1},
      {"one server error", {{503, "busy"}}, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // The server keeps bodies across cases, so each case counts only the requests it added.
    const std::size_t before = server_.Bodies().size();
    server_.Script(c.answers);
    restarts_ = 0;
    {
      // The beat object is scoped to the case because its destruction waits for the restart
      // thread, which makes restarts_ final before it is checked.
      HeartBeat beat(cfg_, pool_, logs.logger(), Env());
      beat.Beat();
      ASSERT_TRUE(beat.LastBeat().has_value());
      EXPECT_TRUE(beat.LastBeat()->ok);
    }  // waits for the restart thread
    EXPECT_EQ(server_.Bodies().size() - before, c.requests);
    EXPECT_EQ(restarts_.load(), c.restarts);
    EXPECT_EQ(logs.WithPrefix("重启Agent").size(), static_cast<std::size_t>(c.restarts));
    EXPECT_EQ(logs.WithPrefix("解析JSON出错").size(), c.decode_errors);
    EXPECT_TRUE(logs.WithPrefix("heartbeat post retry err:").empty());
  }
  // No case uses up all attempts, so the certificate probe never runs.
  EXPECT_TRUE(tls_->probes.empty());
}

TEST_F(HeartBeatTest, ThreeFailedAttemptsGiveOneLineThenTheProbe) {
  // Three failures use up every attempt; each attempt's error becomes one numbered entry in a
  // single combined message.
  server_.Script({{500, "down"}, {500, "down"}, {500, "down"}});
  auto beat = Idle(Env());
  EXPECT_FALSE(beat->LastBeat().has_value());
  beat->Beat();
  EXPECT_EQ(server_.Bodies().size(), 3u);
  const std::string attempt =
      "response status code is not OK, response code: 500, body:down, err:<nil>";
  const std::string all =
      "All attempts fail:\n#1: " + attempt + "\n#2: " + attempt + "\n#3: " + attempt;
  EXPECT_THAT(Errors(), ElementsAre("heartbeat post retry err:" + all + " "));
  // What `status` shows of it.
  ASSERT_TRUE(beat->LastBeat().has_value());
  EXPECT_FALSE(beat->LastBeat()->ok);
  // LastBeat keeps the combined text without the log prefix and the trailing space.
  EXPECT_EQ(beat->LastBeat()->error, all);
  // The server is trusted, so the probe passes and nothing is rebuilt.
  EXPECT_THAT(tls_->probes, ElementsAre(server_.Address()));
  EXPECT_EQ(tls_->rebuilds, 0);
}

// This test overrides the private trust store with an empty bundle for its own TLS service, so
// every handshake fails. No body reaches the server, each of the three attempts logs, the probe
// cannot connect, and exactly one rebuild follows.
TEST_F(HeartBeatTest, AnUntrustedServerLeadsToARebuildOfTheTrustStore) {
  TempDir empty;
  std::ofstream(empty.path() / "none.pem") << "";
  ScopedEnv file("SSL_CERT_FILE", (empty.path() / "none.pem").string());
  ScopedEnv dir("SSL_CERT_DIR", empty.path().string());
  net::TLSService untrusting(logs_.logger());
  auto tls = std::make_shared<CountingTls>(untrusting);
  HeartBeatEnv env = Env();
  env.tls = tls;
  // Kept so that the inequality below shows the rebuild installed a different transport.
  auto before = untrusting.GetTLSTransport();
  Idle(env)->Beat();

  EXPECT_TRUE(server_.Bodies().empty());
  EXPECT_EQ(logs_.WithPrefix("heartbeat post err:").size(), 3u);
  auto retry = logs_.WithPrefix("heartbeat post retry err:All attempts fail:\n#1: ");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_THAT(retry[0].message, HasSubstr("\n#3: "));
  EXPECT_THAT(tls->probes, ElementsAre(server_.Address()));
  EXPECT_EQ(
      logs_.WithPrefix("heartbeat ValidateCertificate err:failed to connect to server: ").size(),
      1u);
  EXPECT_EQ(tls->rebuilds, 1);
  EXPECT_NE(untrusting.GetTLSTransport(), before);
  EXPECT_TRUE(logs_.WithPrefix("heartbeat UpdateCertificate err:").empty());
}

// Retry delays are 100 ms and then 200 ms, each plus FixedRandom's 42 ms. Advancing 1 ms short of
// the delay must release nothing, and the last millisecond releases the next request. Waiting for
// a sleeper before each advance ensures the beat thread is already sleeping on the fake clock.
TEST_F(HeartBeatTest, BackOffDoublesWithAnExtraBelowATenthOfASecond) {
  base::FakeClock clock;
  server_.Script({{500, "a"}, {500, "b"}, {500, "c"}});
  auto beat = Idle(Env(&clock));
  std::thread beating([&] { beat->Beat(); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(141ms);  // 100 ms + 42 ms
  EXPECT_EQ(server_.Bodies().size(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(server_.WaitForRequests(2));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(241ms);  // 200 ms + 42 ms
  EXPECT_EQ(server_.Bodies().size(), 2u);
  clock.Advance(1ms);
  ASSERT_TRUE(server_.WaitForRequests(3));
  // After the third failure there is no further sleep, so the beat thread ends by itself.
  beating.join();
  EXPECT_EQ(logs_.WithPrefix("heartbeat post retry err:").size(), 1u);
}

// The start delay drawn from FixedRandom is 102 s. At 101 s nothing is sent and at 102 s the first
// beat goes out. Each later beat comes 60 s after the wait that follows the previous beat begins.
TEST_F(HeartBeatTest, ScheduleStartsAfterTheDrawnDelayThenEverySixtySeconds) {
  base::FakeClock clock;
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  auto beat = RegisterHeartBeatMust(cfg_, pool_, logs_.logger(), stop, Env(&clock));
  EXPECT_EQ(logs_.WithPrefix("after 102 seconds start heartBeat!").size(), 1u);

  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(101s);
  EXPECT_TRUE(server_.Bodies().empty());
  clock.Advance(1s);
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_TRUE(logs_.WaitFor("start heartBeat! client ip is: 10.0.0.1"));

  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));  // the wait after the beat ended
    clock.Advance(59s);
    EXPECT_EQ(server_.Bodies().size(), n - 1);
    clock.Advance(1s);
    ASSERT_TRUE(server_.WaitForRequests(n));
  }
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  cancel();
  beat->Stop();
  // After the cancel and Stop, two more full periods pass without a request, and the start line
  // was logged only once.
  clock.Advance(120s);
  EXPECT_EQ(server_.Bodies().size(), 3u);
  EXPECT_EQ(logs_.WithPrefix("start heartBeat!").size(), 1u);
}

// Cancelled while the thread still waits out the start delay, so even a later advance past that
// delay sends no beat.
TEST_F(HeartBeatTest, StopBeforeTheFirstBeatSendsNothing) {
  base::FakeClock clock;
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  auto beat = RegisterHeartBeatMust(cfg_, pool_, logs_.logger(), stop, Env(&clock));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  cancel();
  beat.reset();  // joins the beat thread
  clock.Advance(200s);
  EXPECT_TRUE(server_.Bodies().empty());
}

// The restart ordered by the server runs the agentRestart role as a real child process, with a
// stand-in systemctl and a private install root.
TEST_F(HeartBeatTest, RebootStartsTheRestartRoleOnce) {
  // OSKA_FAKES_DIR comes first on PATH, so the restart role runs a systemctl from there. It
  // records each command in the OSKA_FAKE_LOG file instead of restarting anything.
  TempDir dir;
  ScopedEnv home("OSKA_AGENT_HOME", (dir.path() / "home").string());
  ScopedEnv fake_log("OSKA_FAKE_LOG", (dir.path() / "commands.log").string());
  ScopedEnv path("PATH", std::string(OSKA_FAKES_DIR) + ":/usr/bin:/bin");
  // The server orders one reboot. The second beat gets the default answer, so the log must hold
  // exactly one restart command.
  server_.Script({{200, json({{"code", "200"}, {"message", R"({"reboot":true})"}}).dump()}});
  HeartBeatEnv env = Env();
  env.restart = [logger = logs_.logger()] {
    (void)process::LaunchRole(process::kAgentRestart, {}, logger, OSKA_ROLE_MAIN);
  };
  {
    auto beat = Idle(env);
    beat->Beat();
    beat->Beat();  // "成功": nothing more
  }
  // Read after the scope closes, since destroying the beat waits for the restart thread and the
  // child it launched.
  EXPECT_EQ(oska::testing::ReadFile(dir.path() / "commands.log"), "systemctl restart oska-agent\n");
  EXPECT_EQ(logs_.WithPrefix("child_Process pid:").size(), 1u);
  EXPECT_TRUE(logs_.WithPrefix("failed to").empty());
}

}  // namespace
}  // namespace oska::task
