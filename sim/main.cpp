// oska-sim: the management server's side of every exchange with the agent, for tests, local
// runs and benchmarks.
//   send      one task over MQTT, result collected, acknowledged, verified, printed
//   serve     the HTTPS endpoints, every request recorded as a JSON line
//   scenario  many tasks, latency and completeness reported
//   soak      SCRIPT tasks resent until answered, through broker restarts; per-task report
#include <fmt/format.h>
#include <signal.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "envelope.h"
#include "https_server.h"
#include "scenario.h"
#include "soak.h"
#include "task_session.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

namespace oska::sim {
namespace {

// Usage and setup errors exit with the same code as SendStatus::kError.
constexpr int kUsage = static_cast<int>(SendStatus::kError);

// Broker connection options of every MQTT verb.
struct BrokerArgs {
  std::string broker;
  std::string user;
  std::string password;
  // ApplyBrokerArgs reads this file's first line into the password; the option excludes
  // --password.
  std::string password_file;
  std::string ca_file;
};

// Shared by send, scenario and soak, so every MQTT verb accepts the same broker flags. The
// exclusion between the two password options is enforced while parsing.
void AddBrokerArgs(CLI::App* cmd, BrokerArgs& b) {
  cmd->add_option("--broker", b.broker,
                  "broker URI: tcp://HOST:PORT, ssl://HOST:PORT, ws://HOST:PORT/PATH or "
                  "wss://HOST:PORT/PATH")
      ->required();
  cmd->add_option("--user", b.user, "broker user name");
  auto* pw = cmd->add_option("--password", b.password,
                             "broker password (visible to other local users; see --password-file)");
  cmd->add_option("--password-file", b.password_file,
                  "read the broker password from the first line of this file")
      ->excludes(pw);
  cmd->add_option("--ca-file", b.ca_file,
                  "CA certificates (PEM) a TLS broker's certificate must chain to");
}

// Fills the session's broker fields; the password file is read here.
base::Status ApplyBrokerArgs(const BrokerArgs& b, SessionOptions& so) {
  so.broker = b.broker;
  so.user = b.user;
  so.password = b.password;
  so.ca_file = b.ca_file;
  if (!b.password_file.empty()) {
    std::ifstream in(b.password_file);
    // Only the first line is kept, without its newline; an empty file makes getline fail and is
    // reported as unreadable.
    if (!in || !std::getline(in, so.password)) {
      return base::Error("cannot read the password file " + b.password_file);
    }
  }
  // Checked after the file is read, so a password from either source requires a user.
  if (!so.password.empty() && so.user.empty()) return base::Error("a password needs --user");
  return base::Ok();
}

// Options shared by send and scenario; type and body stay text until each verb parses them.
struct MqttArgs {
  BrokerArgs conn;
  std::string uuid;
  std::string return_topic = "agent-return-topic";
  bool cipher = false;
  std::string key_file;
  std::string type;
  std::string body;
  std::string tag;
  int timeout = 30;
};

void AddMqttArgs(CLI::App* cmd, MqttArgs& a) {
  AddBrokerArgs(cmd, a.conn);
  cmd->add_option("--uuid", a.uuid, "the agent's UUID; tasks go to agent/UUID")->required();
  cmd->add_option("--type", a.type, "message type: code (6) or name (SCRIPT)")->required();
  cmd->add_option("--body", a.body, "task body, a JSON object")->required();
  cmd->add_option("--tag", a.tag, "tag the agent must echo in every shard");
  cmd->add_option("--return-topic", a.return_topic, "the agent's mqtt_return_topic")
      ->capture_default_str();
  auto* cipher = cmd->add_flag("--cipher", a.cipher, "encrypt tasks, decrypt results");
  // --key-file requires --cipher, but --cipher alone still parses; Prepare refuses that
  // combination.
  cmd->add_option("--key-file", a.key_file, "payload key file (key line, IV line)")->needs(cipher);
  cmd->add_option("--timeout", a.timeout, "seconds to wait for the result")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
}

// Owns the cipher that the session points to. Members are destroyed in reverse declaration order,
// so the session goes before the cipher.
struct Prepared {
  std::unique_ptr<utils::AESCipher> cipher;
  std::unique_ptr<TaskSession> session;
  int type = 0;
};

base::Result<Prepared> Prepare(const MqttArgs& a) {
  Prepared p;
  // The type is parsed before any broker connection is made, so a bad type opens no connection.
  auto type = ParseMessageType(a.type);
  if (!type.ok()) return type.error();
  p.type = *type;
  if (a.cipher) {
    if (a.key_file.empty()) return base::Error("--cipher needs --key-file");
    auto key = utils::LoadPayloadKey(a.key_file);
    if (!key.ok()) return key.error();
    auto c = utils::AESCipher::Create(*key);
    if (!c.ok()) return c.error();
    p.cipher = std::make_unique<utils::AESCipher>(std::move(*c));
  }
  SessionOptions so;
  if (auto st = ApplyBrokerArgs(a.conn, so); !st.ok()) return st.error();
  so.uuid = a.uuid;
  so.return_topic = a.return_topic;
  so.cipher = p.cipher.get();
  // Every verb rides out a broker restart or a lost connection.
  so.reconnect = true;
  auto s = TaskSession::Connect(std::move(so));
  if (!s.ok()) return s.error();
  p.session = std::move(*s);
  return p;
}

// Parses comma-separated decimal seqs. Allowing at most 18 digits keeps every value within uint64,
// so stoull cannot go out of range. Duplicates collapse in the set. An empty item such as the
// middle of "1,,2" is refused, but a trailing comma yields no further item.
base::Result<std::set<std::uint64_t>> ParseSeqList(const std::string& text,
                                                   const std::string& option = "--ack-except") {
  std::set<std::uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty() || item.size() > 18 ||
        item.find_first_not_of("0123456789") != std::string::npos) {
      return base::Error(fmt::format("{}: \"{}\" is not a seq number", option, item));
    }
    out.insert(std::stoull(item));
  }
  if (out.empty()) return base::Error(option + " needs at least one seq");
  return out;
}

// How long the acknowledgements of which shards are held (send --hold-ack).
struct HoldArgs {
  std::string seqs;
  double seconds = 45;
};

// Everything that needs no broker is checked before Prepare connects: the ack policy, type, body,
// message ID and envelope. A usage error therefore never opens a connection.
int RunSend(const MqttArgs& a, bool no_ack, const std::string& ack_except, bool raw,
            std::string message_id, int resend_after, const HoldArgs& hold) {
  AckPolicy policy;
  policy.ack = !no_ack;
  if (!ack_except.empty()) {
    auto seqs = ParseSeqList(ack_except);
    if (!seqs.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", seqs.error().text());
      return kUsage;
    }
    policy.withhold = std::move(*seqs);
  }
  if (!hold.seqs.empty()) {
    auto seqs = ParseSeqList(hold.seqs, "--hold-ack");
    if (!seqs.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", seqs.error().text());
      return kUsage;
    }
    policy.held = std::move(*seqs);
    // Seconds become whole milliseconds, truncated: 0.0015 s gives 1 ms.
    policy.hold = std::chrono::milliseconds(static_cast<std::int64_t>(hold.seconds * 1000));
  }
  std::string plaintext;
  if (raw) {
    // The body is the whole envelope plaintext, sent as given: a way to offer malformed input.
    plaintext = a.body;
    // In raw mode no messageId is read from the body; the ID comes from --message-id or is
    // generated.
    if (message_id.empty()) message_id = NewMessageId();
  } else {
    auto type = ParseMessageType(a.type);
    if (!type.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", type.error().text());
      return kUsage;
    }
    // A given --message-id is passed as the fallback, so a body without messageId takes it; a body
    // carrying its own must match, as checked below.
    auto body = PrepareBody(a.body, message_id.empty() ? NewMessageId() : message_id);
    if (!body.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", body.error().text());
      return kUsage;
    }
    if (!message_id.empty() && body->message_id != message_id) {
      fmt::print(stderr, "oska-sim: --message-id differs from the body's messageId\n");
      return kUsage;
    }
    message_id = body->message_id;
    // The envelope is built from the prepared body, so its length includes any messageId that was
    // added.
    auto env = BuildEnvelope(*type, body->body);
    if (!env.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", env.error().text());
      return kUsage;
    }
    plaintext = std::move(*env);
  }
  auto p = Prepare(a);
  if (!p.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", p.error().text());
    return kUsage;
  }
  // The same bytes are reused by Republish, so a resend carries exactly the payload sent first,
  // ciphertext included.
  std::string payload = plaintext;
  if (p->cipher) {
    auto enc = p->cipher->Encrypt(plaintext);
    if (!enc.ok()) {
      fmt::print(stderr, "oska-sim: encrypt: {}\n", enc.error().text());
      return kUsage;
    }
    payload = std::move(*enc);
  }
  // The deadline is fixed before the first publish, so --timeout bounds the whole exchange,
  // resends included.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.timeout);
  if (auto st = p->session->Publish(message_id, a.tag, payload, policy); !st.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", st.error().text());
    // A broker that took the task for nobody (no subscriber on that node yet) may have one
    // later: with resending on, the task goes out again like one that got no answer.
    if (resend_after <= 0) return kUsage;
  } else {
    fmt::print(stderr, "oska-sim: sent {} to agent/{}\n", message_id, a.uuid);
  }
  // A task that got nothing back for a while is published again under the same message ID, as
  // a server does with work lost on the way (a broker node gone with the agent's session, a
  // queue that overflowed); the agent answers a message ID once.
  TaskOutcome out;
  auto last_publication = std::chrono::steady_clock::now();
  // Each wait ends at the deadline or, with resending on, resend_after seconds after the later of
  // the last publication and the task's last arrival. Example: resend_after 10, published at t=0
  // and a shard at t=4 give a wait until t=14; if nothing arrives by then, the task is sent again.
  for (;;) {
    auto until = deadline;
    if (resend_after > 0) {
      auto quiet_since = std::max(last_publication,
                                  p->session->LastArrival(message_id).value_or(last_publication));
      until = std::min(deadline, quiet_since + std::chrono::seconds(resend_after));
    }
    out = p->session->Wait(message_id, until);
    // Only kOk and kVerifyFailed end the exchange early; other results just mean this wait window
    // ran out.
    const bool finished = out.status == SendStatus::kOk || out.status == SendStatus::kVerifyFailed;
    if (finished || std::chrono::steady_clock::now() >= deadline || resend_after <= 0) break;
    // Wait may return before its limit, so the quiet time is measured again; this prevents a
    // resend when something arrived during the wait.
    auto arrival = p->session->LastArrival(message_id).value_or(last_publication);
    if (std::chrono::steady_clock::now() - std::max(arrival, last_publication) <
        std::chrono::seconds(resend_after)) {
      continue;  // something of it came in meanwhile
    }
    // Updated even when the republish fails, so a failing broker is retried at most once every
    // resend_after seconds.
    last_publication = std::chrono::steady_clock::now();
    if (auto st = p->session->Republish(message_id, payload); st.ok()) {
      fmt::print(stderr, "oska-sim: sent {} again, nothing came back for {} s\n", message_id,
                 resend_after);
    } else {
      fmt::print(stderr, "oska-sim: sending {} again: {}\n", message_id, st.error().text());
    }
  }
  // Reports each shard delivered more than once, telling held acknowledgements apart from withheld
  // ones.
  for (auto seq : out.redelivered) {
    if (policy.held.count(seq)) {
      fmt::print(stderr, "oska-sim: seq {} delivered {} times, its acknowledgement held {} s\n",
                 seq, out.deliveries[seq], hold.seconds);
    } else {
      fmt::print(stderr,
                 "oska-sim: seq {} delivered again after its acknowledgement was withheld\n", seq);
    }
  }
  if (out.status != SendStatus::kOk) {
    fmt::print(stderr, "oska-sim: {}: {}\n", message_id, out.detail);
    // The exit code is the SendStatus value itself, matching the codes listed in the send help.
    return static_cast<int>(out.status);
  }
  fmt::print(stderr, "oska-sim: {} complete: {} shard(s), {} ms\n", message_id, out.shards,
             std::chrono::duration_cast<std::chrono::milliseconds>(out.latency).count());
  // Only the result goes to standard output and every diagnostic goes to stderr, so the result can
  // be piped.
  std::cout << out.result << std::endl;
  return 0;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunServe(ServerOptions options, const std::string& listen, const std::string& answer,
             const std::string& cve_file) {
  // Splits at the last colon, so "::1:8443" gives host "::1" and port "8443".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    fmt::print(stderr, "oska-sim: --listen wants HOST:PORT\n");
    return kUsage;
  }
  options.host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  // At most five digits keeps stoi from overflowing before the 65535 check; port 0 is allowed and
  // lets the system choose.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    fmt::print(stderr, "oska-sim: --listen: bad port \"{}\"\n", port);
    return kUsage;
  }
  options.port = std::stoi(port);
  auto hb = ParseHeartbeatAnswer(answer);
  if (!hb.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", hb.error().text());
    return kUsage;
  }
  options.heartbeat = *hb;
  if (!cve_file.empty()) {
    auto text = ReadFile(cve_file);
    if (!text.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", text.error().text());
      return kUsage;
    }
    options.cve_list_json = *text;
  }
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads created later inherit this mask, including the listener and the library's workers, so
  // both signals stay pending until sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Copied because options is moved into Start on the next line.
  std::string host = options.host;
  auto server = ManagementServer::Start(std::move(options));
  if (!server.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", server.error().text());
    return kUsage;
  }
  // The first line of standard output names the port, which callers may have left to the system.
  std::cout << "listening on " << host << ":" << (*server)->port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}

int RunScenarioCommand(const MqttArgs& a, int count, double rate, bool burst) {
  // Either a positive rate or --burst is required; --burst is passed on as rate 0.
  if (rate <= 0 && !burst) {
    fmt::print(stderr, "oska-sim: give --rate R or --burst\n");
    return kUsage;
  }
  auto p = Prepare(a);
  if (!p.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", p.error().text());
    return kUsage;
  }
  ScenarioOptions so;
  so.type = p->type;
  so.body = a.body;
  so.tag = a.tag;
  so.count = count;
  so.rate = burst ? 0 : rate;
  so.timeout = std::chrono::seconds(a.timeout);
  auto report = RunScenario(*p->session, so, p->cipher.get());
  if (!report.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", report.error().text());
    return kUsage;
  }
  std::cout << FormatReport(*report) << std::endl;
  // Exits with the timeout code when any task did not complete.
  return report->complete == report->count ? 0 : static_cast<int>(SendStatus::kTimeout);
}

// Durations are held as plain numbers and converted into options when the command runs.
struct SoakArgs {
  BrokerArgs conn;
  std::string uuid, return_topic = "agent-return-topic", key_file, report;
  bool cipher = false;
  double spread_s = 180;
  int resend_after = 30, timeout = 300, quiet = 25;
  SoakOptions options;
};

int RunSoakCommand(SoakArgs& a) {
  std::unique_ptr<utils::AESCipher> cipher;
  if (a.cipher) {
    auto key = utils::LoadPayloadKey(a.key_file);
    if (!key.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", key.error().text());
      return kUsage;
    }
    auto c = utils::AESCipher::Create(*key);
    if (!c.ok()) {
      fmt::print(stderr, "oska-sim: {}\n", c.error().text());
      return kUsage;
    }
    cipher = std::make_unique<utils::AESCipher>(std::move(*c));
  }
  SessionOptions so;
  if (auto st = ApplyBrokerArgs(a.conn, so); !st.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", st.error().text());
    return kUsage;
  }
  so.uuid = a.uuid;
  so.return_topic = a.return_topic;
  so.cipher = cipher.get();
  so.reconnect = true;
  auto session = TaskSession::Connect(std::move(so));
  if (!session.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", session.error().text());
    return kUsage;
  }
  // Fractional seconds become whole milliseconds, truncated.
  a.options.spread = std::chrono::milliseconds(static_cast<std::int64_t>(a.spread_s * 1000));
  a.options.resend_after = std::chrono::seconds(a.resend_after);
  a.options.timeout = std::chrono::seconds(a.timeout);
  a.options.quiet = std::chrono::seconds(a.quiet);
  auto report = RunSoak(**session, a.options, cipher.get());
  if (!report.ok()) {
    fmt::print(stderr, "oska-sim: {}\n", report.error().text());
    return kUsage;
  }
  if (!a.report.empty()) {
    // Truncates any earlier report. A stream that failed to open stays failed, so the flush check
    // below also catches an open failure.
    std::ofstream out(a.report, std::ios::trunc);
    out << FormatSoakTasks(*report);
    if (!out.flush()) {
      fmt::print(stderr, "oska-sim: cannot write {}\n", a.report);
      return kUsage;
    }
  }
  std::cout << FormatSoakSummary(*report) << std::endl;
  // Succeeds only when every one of the requested tasks completed.
  return report->complete == a.options.count ? 0 : static_cast<int>(SendStatus::kTimeout);
}

}  // namespace
}  // namespace oska::sim

// The options of all four verbs are declared into locals before parsing; after parsing, whichever
// subcommand reports parsed() selects its runner.
int main(int argc, char** argv) {
  using namespace oska::sim;
  CLI::App app{"oska-sim: the management server's side of the agent's exchanges"};
  // Exactly one verb must be given; anything else is a parse error.
  app.require_subcommand(1);

  MqttArgs send_args;
  bool no_ack = false;
  bool raw = false;
  std::string ack_except;
  std::string message_id;
  auto* send = app.add_subcommand(
      "send",
      "send one task and print its verified result; exit 0 complete, 1 error, 3 no ack, "
      "4 timeout, 5 verification failure");
  AddMqttArgs(send, send_args);
  auto* no_ack_opt = send->add_flag("--no-ack", no_ack, "acknowledge no shard");
  send->add_option("--ack-except", ack_except,
                   "SEQ,...: withhold these shards' acknowledgements and wait for the agent to "
                   "deliver them again")
      ->excludes(no_ack_opt);
  HoldArgs hold;
  auto* hold_opt = send->add_option(
      "--hold-ack", hold.seqs,
      "SEQ,...: hold these shards' acknowledgements for --hold-ack-s from their first arrival, "
      "then acknowledge them late");
  // Holding acknowledgements is meaningless when no shard is acknowledged, so --hold-ack excludes
  // --no-ack just as --ack-except does.
  hold_opt->excludes(no_ack_opt);
  send->add_option("--hold-ack-s", hold.seconds, "how long --hold-ack holds, in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0))
      ->needs(hold_opt);
  send->add_option("--message-id", message_id, "message ID (default: the body's, or a new one)");
  send->add_flag("--raw", raw, "--body is the whole envelope plaintext, sent unchanged");
  int resend_after = 0;
  send->add_option("--resend-after", resend_after,
                   "send the task again after this many seconds in which nothing of it came "
                   "back; 0 never")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400));

  // The parser fills cve_answer and the repair credentials directly; the paths are copied into the
  // options after parsing.
  oska::sim::ServerOptions serve_opts;
  std::string listen, answer = "ok", cve_file, files, cert, key, record;
  auto* serve = app.add_subcommand("serve", "serve the HTTPS endpoints until SIGINT or SIGTERM");
  serve->add_option("--listen", listen, "HOST:PORT on loopback; port 0 picks a free one")
      ->required();
  serve->add_option("--cert", cert, "server certificate (PEM)")->required();
  serve->add_option("--key", key, "server private key (PEM)")->required();
  serve->add_option("--files", files, "download root: a request for /a/b gets FILES/a/b")
      ->required();
  serve->add_option("--record", record, "append one JSON line per request to this file")
      ->required();
  serve->add_option("--heartbeat-answer", answer, "ok | reboot | error500 | text:MESSAGE")
      ->capture_default_str();
  serve->add_option("--cve-list", cve_file, "JSON array of CVEs for /api/scanCve");
  serve
      ->add_option("--cve-answer", serve_opts.cve_answer,
                   "list | error500 | nodata | code:MESSAGE, for /api/scanCve")
      ->capture_default_str();
  serve->add_option("--repair-user", serve_opts.repair_user, "required user of repair requests");
  serve->add_option("--repair-password", serve_opts.repair_password,
                    "required password of repair requests");

  MqttArgs scen_args;
  int count = 1;
  double rate = 0;
  bool burst = false;
  auto* scen = app.add_subcommand("scenario", "send many tasks, report latency and completeness");
  AddMqttArgs(scen, scen_args);
  scen->add_option("--count", count, "number of tasks")->required()->check(CLI::Range(1, 1000000));
  auto* rate_opt = scen->add_option("--rate", rate, "tasks per second")->check(CLI::PositiveNumber);
  // --burst and --rate exclude each other; RunScenarioCommand refuses a run with neither.
  scen->add_flag("--burst", burst, "publish all tasks at once")->excludes(rate_opt);

  SoakArgs soak_args;
  auto* soak = app.add_subcommand(
      "soak",
      "send SCRIPT tasks that mark each run in a file, resend those without a result, ride out "
      "broker restarts; exit 0 when every result arrived and verified");
  AddBrokerArgs(soak, soak_args.conn);
  soak->add_option("--uuid", soak_args.uuid, "the agent's UUID")->required();
  soak->add_option("--return-topic", soak_args.return_topic, "the agent's mqtt_return_topic")
      ->capture_default_str();
  auto* soak_cipher =
      soak->add_flag("--cipher", soak_args.cipher, "encrypt tasks, decrypt results");
  soak->add_option("--key-file", soak_args.key_file, "payload key file")->needs(soak_cipher);
  soak->add_option("--count", soak_args.options.count, "number of tasks")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  soak->add_option("--spread", soak_args.spread_s, "seconds from the first task to the last")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  soak->add_option("--marker-dir", soak_args.options.marker_dir,
                   "each run appends a line to DIR/MESSAGEID")
      ->required();
  soak->add_option("--script-seconds", soak_args.options.script_seconds,
                   "how long each script runs")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 30.0));
  soak->add_option("--resend-after", soak_args.resend_after,
                   "seconds without a result before a task is sent again")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  soak->add_option("--withhold-every", soak_args.options.withhold_every,
                   "every Nth task: the first delivery of shard 0 is not acknowledged (0: none)")
      ->capture_default_str();
  soak->add_option("--hold-every", soak_args.options.hold_every,
                   "every Nth task: the acknowledgement of shard 0 is held for --hold-seconds "
                   "(0: none)")
      ->capture_default_str();
  // Kept apart from soak_args and converted to milliseconds only once the soak verb is chosen.
  double hold_seconds = 45;
  soak->add_option("--hold-seconds", hold_seconds, "how long --hold-every holds, in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  soak->add_option("--timeout", soak_args.timeout, "seconds after the last task for all results")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  soak->add_option("--quiet", soak_args.quiet,
                   "drain until the agent sent nothing for this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
  soak->add_option("--report", soak_args.report, "write one JSON line per task to this file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error and returns 0 for a help request; any other
    // parse failure exits with kUsage.
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  // Any std::exception a runner throws is printed and turned into kUsage instead of ending the
  // process uncaught.
  try {
    if (send->parsed())
      return RunSend(send_args, no_ack, ack_except, raw, message_id, resend_after, hold);
    if (serve->parsed()) {
      serve_opts.cert = cert;
      serve_opts.key = key;
      serve_opts.files = files;
      serve_opts.record = record;
      return RunServe(serve_opts, listen, answer, cve_file);
    }
    if (scen->parsed()) return RunScenarioCommand(scen_args, count, rate, burst);
    if (soak->parsed()) {
      soak_args.options.hold =
          std::chrono::milliseconds(static_cast<std::int64_t>(hold_seconds * 1000));
      return RunSoakCommand(soak_args);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "oska-sim: {}\n", e.what());
    return kUsage;
  }
  // Reached only when no verb reports parsed().
  return kUsage;
}
