/*
 * Sends the agent's heartbeat to the management server and acts on the answer. Each beat posts the
 * configured UUID, version, client address and the first running message ID as JSON. It makes up
 * to kHeartBeatAttempts attempts, with a growing back-off between them. After all of them fail, it
 * probes the server certificate through HeartBeatTls and rebuilds the TLS setup if the probe
 * fails. The answer is either the plain success text or a JSON `message` that may order a reboot.
 * HeartBeat runs beats through a PeriodicRunner, keeps the last outcome under last_mu_, and runs
 * each ordered restart on its own thread, which it joins later.
 */
#include "task/heartbeat.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/guard.h"
#include "process/launch.h"
#include "process/roles.h"

namespace oska::task {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The runner counts this from the end of the previous beat (kAfterEnd), so a slow beat with
// back-offs pushes the next one back.
constexpr auto kInterval = 60s;
constexpr auto kRequestTimeout = 10s;
// Only a `message` equal to this text is a plain success; any other `message` is decoded as JSON
// by DecodeResponseMessage.
constexpr std::string_view kSuccessMessage = "成功";

// Adapts a TLSService to HeartBeatTls by holding a reference to it, so the service must outlive
// this object.
class ServiceTlsImpl : public HeartBeatTls {
 public:
  explicit ServiceTlsImpl(net::TLSService& service) : service_(service) {}
  std::shared_ptr<net::HttpTransport> Transport() override { return service_.GetTLSTransport(); }
  base::Status Validate(std::string_view address) override {
    return service_.ValidateCertificate(address);
  }
  base::Status Rebuild() override { return service_.UpdateCertificate("", ""); }

 private:
  net::TLSService& service_;
};

// A text member of a decoded answer: absent and null read as empty, anything else but a text is
// a decoding error.
base::Result<std::string> TextMember(const json& object, const char* record, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Error(
        fmt::format("cannot decode {} into {}.{} of type string", it->type_name(), record, key));
  }
  return it->get<std::string>();
}

// Parsing uses the no-throw overload, which yields a discarded value on bad input. The error then
// quotes at most 200 characters of the text ({:.200}). A JSON null counts as an empty object, so
// all its members read as empty.
base::Result<json> DecodeObject(std::string_view text, const char* record) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    return base::Error(fmt::format("invalid JSON for {}: {:.200}", record, text));
  }
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) {
    return base::Error(fmt::format("cannot decode {} into {}", doc.type_name(), record));
  }
  return doc;
}

// The `message` of an answer that is not the plain success text.
struct hbResponseMessage {
  bool reboot = false;
  std::string status;
  std::string timestamp;
};

// The `message` member of an answer is itself JSON text. `reboot` may be absent or null (false) or
// a boolean; any other type is an error.
base::Result<hbResponseMessage> DecodeResponseMessage(std::string_view text) {
  auto doc = DecodeObject(text, "hbResponseMessage");
  if (!doc.ok()) return doc.error();
  hbResponseMessage m;
  if (auto it = doc->find("reboot"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return base::Error(fmt::format("cannot decode {} into hbResponseMessage.reboot of type bool",
                                     it->type_name()));
    }
    m.reboot = it->get<bool>();
  }
  auto status = TextMember(*doc, "hbResponseMessage", "status");
  if (!status.ok()) return status.error();
  auto timestamp = TextMember(*doc, "hbResponseMessage", "timestamp");
  if (!timestamp.ok()) return timestamp.error();
  m.status = *status;
  m.timestamp = *timestamp;
  return m;
}

// A draw below `n`; 0 when the source fails (the kernel's generator can report errors).
std::uint64_t Draw(base::Random& random, std::uint64_t n) {
  try {
    return random.Uniform(n);
  } catch (const std::exception&) {
    return 0;
  }
}

// One attempt; empty on success.
std::optional<base::Error> Attempt(net::HttpClient& client, const std::string& url, json& body,
                                   types::IPool& pool, const log::Logger& logger,
                                   const std::function<void()>& on_reboot) {
  // `body` is shared by all attempts of a beat. A messageId set by an earlier attempt stays in it
  // when the pool reports nothing running later.
  std::vector<std::string> running = pool.GetRunningMsgIDs();
  if (!running.empty()) {
    body["messageId"] = running.front();
    logger.Debugf("RUN MSGID:{}", running.front());
  }
  auto response = client.Post(url, "application/json",
                              body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!response.ok()) {
    logger.Errorf("heartbeat post err:{}", response.error().text());
    return response.error();
  }
  if (response->status != 200) {
    // The whole body was read; there is no reading error to report.
    return base::Error(
        fmt::format("response status code is not OK, response code: {}, body:{}, err:{}",
                    response->status, response->body, "<nil>"));
  }
  // A bad `code` is reported ahead of a bad `message`. `message` is taken only when both decoded,
  // so an answer with a bad `code` fails the attempt even though `message` was read.
  auto decoded = DecodeObject(response->body, "hbResponse");
  std::string message;
  if (decoded.ok()) {
    auto code = TextMember(*decoded, "hbResponse", "code");
    auto text = TextMember(*decoded, "hbResponse", "message");
    if (!code.ok()) decoded = code.error();
    if (code.ok() && !text.ok()) decoded = text.error();
    if (text.ok()) message = *text;
  }
  if (!decoded.ok()) {
    logger.Errorf("解析JSON出错{}:", decoded.error().text());
    return decoded.error();
  }
  if (message == kSuccessMessage) return std::nullopt;
  auto order = DecodeResponseMessage(message);
  if (!order.ok()) {
    logger.Errorf("解析JSON出错{}:", order.error().text());
    return order.error();
  }
  // on_reboot runs on this thread. In HeartBeat it is StartRestart, which only starts a thread, so
  // the attempt still ends normally.
  if (order->reboot) {
    logger.Debug("重启Agent");
    on_reboot();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<HeartBeatTls> ServiceTls(net::TLSService& service) {
  return std::make_shared<ServiceTlsImpl>(service);
}

namespace {

// One beat; its outcome is the error of the last attempt group when every attempt failed.
base::Status BeatOnce(const config::AgentConfig& cfg, types::IPool& pool, const log::Logger& logger,
                      const HeartBeatEnv& env, const std::function<void()>& on_reboot) {
  // Without a base section there is nothing to send, so the beat fails without any attempt,
  // back-off or certificate probe.
  if (!cfg.Base) {
    logger.Error("heartbeat: the configuration has no base section");
    return base::Error("the configuration has no base section");
  }
  // One snapshot keeps the URL and the body consistent even if another thread changes the
  // configuration during the beat.
  const config::Base base = config::SnapshotBase(*cfg.Base);  // one view for the whole beat
  std::shared_ptr<HeartBeatTls> tls = env.tls ? env.tls : ServiceTls(net::GetTLSServiceInstance());
  const std::string url = fmt::format(kHeartBeatURL, base.ServerIP);
  json body = {{"uuid", base.UUID}, {"version", base.Version}, {"clientIp", base.ClientIP}};

  // The transport is taken once per beat. A null transport counts as a failed attempt and still
  // gets the back-off.
  std::shared_ptr<net::HttpTransport> transport = tls->Transport();
  std::vector<base::Error> errors;
  for (int k = 1; k <= kHeartBeatAttempts; ++k) {
    std::optional<base::Error> err;
    if (!transport) {
      err = base::Error("no HTTPS transport");
    } else {
      net::HttpClient client(transport, kRequestTimeout);
      err = Attempt(client, url, body, pool, logger, on_reboot);
    }
    if (!err) return base::Ok();
    errors.push_back(*err);
    if (k < kHeartBeatAttempts) {
      // A beat in progress finishes its attempts; only the next beat looks at the stop signal.
      const auto backoff =
          100ms * (1 << (k - 1)) + std::chrono::milliseconds(Draw(*env.random, 100));
      env.clock->Sleep(base::Context::Background(), backoff, "heartbeat retry");
    }
  }

  // This joins every attempt's error, for example "All attempts fail:\n#1: ...\n#2: ...\n#3: ...",
  // and the joined text becomes the beat's error.
  std::string combined = "All attempts fail:";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    combined += fmt::format("\n#{}: {}", i + 1, errors[i].text());
  }
  logger.Errorf("heartbeat post retry err:{} ", combined);
  // Validate runs only after a beat whose attempts all failed, and Rebuild only when Validate
  // fails. A Rebuild error is only logged; the beat still returns the joined attempt error.
  if (auto probe = tls->Validate(base.ServerIP); !probe.ok()) {
    logger.Errorf("heartbeat ValidateCertificate err:{}", probe.error().text());
    if (auto rebuilt = tls->Rebuild(); !rebuilt.ok()) {
      logger.Errorf("heartbeat UpdateCertificate err:{}", rebuilt.error().text());
    }
  }
  return base::Error(combined);
}

}  // namespace

// This is a single beat whose outcome is dropped; HeartBeat::Beat is the variant that records the
// outcome.
void heartBeat(const config::AgentConfig& cfg, types::IPool& pool, const log::Logger& logger,
               const HeartBeatEnv& env, const std::function<void()>& on_reboot) {
  (void)BeatOnce(cfg, pool, logger, env, on_reboot);
}

HeartBeat::HeartBeat(std::shared_ptr<const config::AgentConfig> cfg, types::IPool& pool,
                     log::Logger logger, HeartBeatEnv env)
    : cfg_(std::move(cfg)), pool_(pool), logger_(std::move(logger)), env_(std::move(env)) {
  // The default restart launches the agentRestart role and ignores its status. It captures a copy
  // of the logger, so it does not depend on `this`.
  if (!env_.restart) {
    env_.restart = [logger = logger_] {
      (void)process::LaunchRole(process::kAgentRestart, {}, logger);
    };
  }
}

HeartBeat::~HeartBeat() { Stop(); }

// The first beat also logs the client address once, through the `first` flag kept inside the
// lambda. Panics in a beat go to the second callback, and the runner keeps going.
void HeartBeat::Start(const base::ContextPtr& stop, std::chrono::nanoseconds first_delay) {
  base::PeriodicOptions options;
  options.initial_delay = first_delay;
  options.interval = kInterval;
  options.mode = base::PeriodicMode::kAfterEnd;
  options.name = "heartbeat";
  runner_ = std::make_unique<base::PeriodicRunner>(
      *env_.clock, stop, options,
      [this, first = true]() mutable {
        if (first) {
          first = false;
          logger_.Debugf("start heartBeat! client ip is: {}",
                         cfg_->Base ? config::LoadClientIP(*cfg_->Base) : std::string());
        }
        Beat();
      },
      [logger = logger_](const std::string& what, const std::string& stack) {
        logger.Errorf("panic during heartBeat recover:{},stackTrace:{}", what, stack);
      });
}

void HeartBeat::Beat() {
  // A reboot order goes to StartRestart. The outcome is stamped with the clock's time after the
  // beat ended, and the lock is held only to store it.
  base::Status outcome = BeatOnce(*cfg_, pool_, logger_, env_, [this] { StartRestart(); });
  BeatOutcome last{env_.clock->Now(), outcome.ok(), outcome.ok() ? "" : outcome.error().text()};
  base::MutexLock lock(last_mu_);
  last_ = std::move(last);
}

std::optional<HeartBeat::BeatOutcome> HeartBeat::LastBeat() const {
  base::MutexLock lock(last_mu_);
  return last_;
}

// Finished restarts are taken out under the lock but joined after it is released. Their `done`
// flag is set as the thread's last step, so these joins return promptly.
void HeartBeat::StartRestart() {
  std::vector<Restart> finished;
  {
    base::MutexLock lock(restarts_mu_);
    // Restarts that came back (the child failed to stop the service) are joined here, so a
    // long run does not pile up ended threads.
    for (auto it = restarts_.begin(); it != restarts_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = restarts_.erase(it);
      } else {
        ++it;
      }
    }
    // The flag is shared with the thread because the Restart record is moved around the vector and
    // may be moved out.
    auto done = std::make_shared<std::atomic<bool>>(false);
    restarts_.push_back(
        {std::thread([restart = env_.restart, logger = logger_, done] {
           base::RunGuarded(restart, [&](const std::string& what, const std::string& stack) {
             logger.Errorf("panic during agentRestart recover:{},stackTrace:{}", what, stack);
           });
           // This runs after RunGuarded has returned, so it is reached even when the restart
           // panicked.
           done->store(true);
         }),
         done});
  }
  for (auto& r : finished) r.thread.join();
}

// The runner stops first, then the pending restarts are swapped out under the lock and joined
// outside it. Joining there means StartRestart is never blocked behind a join.
void HeartBeat::Stop() {
  if (runner_) runner_->Stop();
  std::vector<Restart> restarts;
  {
    base::MutexLock lock(restarts_mu_);
    restarts.swap(restarts_);
  }
  for (auto& r : restarts) r.thread.join();
}

std::unique_ptr<HeartBeat> RegisterHeartBeatMust(std::shared_ptr<const config::AgentConfig> cfg,
                                                 types::IPool& pool, const log::Logger& logger,
                                                 const base::ContextPtr& stop, HeartBeatEnv env) {
  // If the random source throws, `extra` stays 0 and the first beat comes after exactly 60 s.
  std::int64_t extra = 0;
  try {
    extra = static_cast<std::int64_t>(env.random->Uniform(60));
  } catch (const std::exception& e) {
    logger.Errorf("{}", e.what());
  }
  const std::int64_t delay = 60 + extra;
  logger.Debugf("after {} seconds start heartBeat!", delay);
  auto beat = std::make_unique<HeartBeat>(std::move(cfg), pool, logger, std::move(env));
  beat->Start(stop, std::chrono::seconds(delay));
  return beat;
}

}  // namespace oska::task
