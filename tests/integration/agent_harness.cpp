/*
 * Runs a real agent for end-to-end tests under a private temporary root. It uses either its own
 * mosquitto broker or a broker link the test supplies, writes agent.yaml and a payload key there,
 * spawns the agent with a filtered environment, and waits until it has subscribed and finished
 * starting. Send drives the simulator as a shell command against the same broker. StopAgent and
 * AgentAlive reap the child and reset agent_pid_. Each StartAgent raises starts_, which names that
 * start's output file agent-N.out, and AgentOutput reads every one of them.
 */
#include "agent_harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "support/scoped.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

// The process environment, copied by StartAgent and filtered before it goes to the agent.
extern char** environ;

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Wraps a string in single quotes for the shell, turning each embedded quote into '\''. For
// example, it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// The script is Base64-encoded. ordered_json keeps the keys in the order listed, and the
// parameters, user, directory and environment are left empty.
std::string ScriptBody(const std::string& script, int timeout_s) {
  nlohmann::ordered_json j{{"script", base::Base64Encode(script)},
                           {"param", nlohmann::json::array()},
                           {"executeUser", ""},
                           {"executeDirectory", ""},
                           {"envParams", nlohmann::json::object()},
                           {"timeout", timeout_s}};
  return j.dump();
}

base::Result<std::unique_ptr<AgentHarness>> AgentHarness::Start(AgentSetup setup) {
  std::unique_ptr<AgentHarness> h(new AgentHarness());
  h->setup_ = setup;
  // These defaults apply when no broker link is given: the harness's own broker on loopback over
  // tcp, with no credentials.
  std::string host = "127.0.0.1", transport = "tcp", user, password;
  int port = 0;
  if (setup.broker) {
    host = setup.broker->agent_host;
    port = setup.broker->agent_port;
    transport = setup.broker->agent_transport;
    user = setup.broker->user;
    password = setup.broker->password;
    if (!setup.broker->ca_file.empty()) {
      // This goes into the harness's copy of the setup, which StartAgent later passes to the
      // agent.
      h->setup_.env.push_back("SSL_CERT_FILE=" + setup.broker->ca_file);
    }
  } else {
    auto broker = MosquittoBroker::Start();
    if (!broker.ok()) return broker.error();
    h->broker_ = std::move(*broker);
    port = h->broker_->port();
  }

  char tmpl[] = "/tmp/oska-e2e-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array.
  if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp failed");
  h->dir_ = tmpl;
  h->home_ = h->dir_ / "home";
  h->host_ = h->dir_ / "host";
  h->scratch_ = h->dir_ / "scratch";
  for (const auto& d : {h->home_ / "etc", h->home_ / "var/log", h->host_ / "etc", h->scratch_}) {
    fs::create_directories(d);
  }
  // The install root must not be writable by others, so that script files in it stay private.
  fs::permissions(h->dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Permission 0711: others may pass through the directory but not list it or write to it.
  fs::permissions(h->home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Copy errors are collected in `ec` and ignored, so a host file the machine lacks is simply
  // absent below the private host root.
  std::error_code ec;
  for (const char* f : {"os-release", "passwd", "group"}) {
    fs::copy_file(fs::path("/etc") / f, h->host_ / "etc" / f, ec);
  }

  auto key = utils::WritePayloadKeyFile(h->home_ / "etc/payload.key");
  if (!key.ok()) return key.error();
  if (!password.empty()) {
    // The configuration holds the broker password sealed with the payload key.
    auto cipher = utils::AESCipher::Create(*key);
    if (!cipher.ok()) return cipher.error();
    auto sealed = cipher->Encrypt(password);
    if (!sealed.ok()) return sealed.error();
    password = std::move(*sealed);
  }
  // The UUID combines the test's pid and the broker port, so concurrent runs get different agent
  // topics.
  h->uuid_ = fmt::format("e2e-{}-{}", ::getpid(), port);
  std::string base_settings;
  // Each extra base setting is indented two spaces, so it lands under "base:" after cipher_enable.
  for (const std::string& line : setup.base_settings) base_settings += "  " + line + "\n";
  // Locations are written out in full under the private root rather than left to relocation, so
  // that nothing of a test can reach the host's own install root.
  std::ofstream yaml(h->home_ / "etc/agent.yaml");
  yaml << fmt::format(R"(base:
  agent_version: 0.1.0
  agent_uuid: {}
  client_ip: 127.0.0.1
  server_ip: {}
  cipher_enable: {}
{}mqtt:
  sub_qos: 1
  pub_qos: 1
  retain: true
  mqtt_host: {}
  mqtt_port: "{}"
  mqtt_protocol: 5
  mqtt_transport: {}
  mqtt_keepalive: 60
  mqtt_clean_start: false
  mqtt_session_expiry_inteval: 150
  shading_mtu: {}
  msg_max_size: 7500000
  mqtt_return_topic: agent-return-topic
  user_name: "{}"
  pass_word: "{}"
log:
  log_level: 5
  agent_log_path: {}/var/log/logs/oska-agent.log
  maxsize: 100
  maxbackups: 10
  maxage: 7
  compress: false
  report_caller: true
db:
  path: {}/var/db
)",
                      h->uuid_, setup.server_ip, setup.cipher ? "true" : "false", base_settings,
                      host, port, transport, setup.shading_mtu, user, password, h->home_.string(),
                      h->home_.string());
  // The file is closed so its content is flushed before the agent reads it.
  yaml.close();
  if (auto st = h->StartAgent(); !st.ok()) return st.error();
  return h;
}

AgentHarness::~AgentHarness() {
  // The agent is stopped before its broker is reset. The directory goes last because it holds the
  // output that AgentOutput reads.
  if (agent_pid_ > 0) (void)StopAgent(SIGKILL, std::chrono::seconds(5));
  broker_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

base::Status AgentHarness::StartAgent() {
  // The count rises before spawning, so each start writes to a new agent-N.out and earlier output
  // is kept.
  ++starts_;
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Inherited OSKA_ and SSL_CERT_ variables are dropped so that only the harness's settings
    // reach the agent. The setup's entries are appended afterwards, so a SSL_CERT_FILE it names
    // still gets through.
    if (v.rfind("OSKA_", 0) == 0 || v.rfind("SSL_CERT_", 0) == 0) continue;
    env_store.push_back(v);
  }
  env_store.push_back("OSKA_AGENT_HOME=" + home_.string());
  env_store.push_back("OSKA_HOST_ROOT=" + host_.string());
  env_store.insert(env_store.end(), setup_.env.begin(), setup_.env.end());
  std::vector<char*> envp;
  // envp points into the strings of env_store, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string out = (dir_ / fmt::format("agent-{}.out", starts_)).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null, standard output goes to this start's file, and standard
  // error is duplicated onto it.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string bin = OSKA_AGENT_BIN;
  char arg1[] = "start";
  char* argv[] = {bin.data(), arg1, nullptr};
  // Subscription lines are counted before the spawn, so a restart waits for a new line instead of
  // matching one from an earlier start.
  const int count_before = broker_ ? broker_->CountInLog("agent/" + uuid_) : 0;
  int rc = posix_spawn(&agent_pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns an error number instead of setting errno; the pid is reset so the other
  // methods treat the agent as not running.
  if (rc != 0) {
    agent_pid_ = -1;
    return base::Error(fmt::format("cannot start {}: {}", bin, rc));
  }
  // Only mosquitto logs subscriptions; on another broker the start line below comes after it.
  if (broker_ &&
      !broker_->WaitForLog("agent/" + uuid_, count_before + 1, std::chrono::seconds(30))) {
    return base::Error("the agent did not subscribe to its topic:\n" + AgentOutput());
  }
  // The subscription comes before the inbound handler is in place; a task published in between
  // would be lost, so wait for the end of start-up as well.
  auto until = steady_clock::now() + std::chrono::seconds(30);
  // The output is polled every 20 ms, and the wait gives up early if the agent has already exited.
  while (ReadFile(out).find("agent server start success!") == std::string::npos) {
    if (steady_clock::now() > until || !AgentAlive()) {
      return base::Error("the agent did not finish starting:\n" + AgentOutput());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Ok();
}

// After sending `sig`, the method polls waitpid without blocking and returns the raw wait status.
// On timeout it sends SIGKILL and waits with blocking, so the child is always reaped before the
// error is returned.
base::Result<int> AgentHarness::StopAgent(int sig, std::chrono::seconds timeout) {
  if (agent_pid_ <= 0) return base::Error("agent not running");
  ::kill(agent_pid_, sig);
  auto until = steady_clock::now() + timeout;
  int status = 0;
  while (steady_clock::now() < until) {
    pid_t r = ::waitpid(agent_pid_, &status, WNOHANG);
    if (r == agent_pid_) {
      agent_pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(agent_pid_, SIGKILL);
  ::waitpid(agent_pid_, &status, 0);
  agent_pid_ = -1;
  return base::Error("the agent did not exit in time");
}

bool AgentHarness::AgentAlive() {
  if (agent_pid_ <= 0) return false;
  int status = 0;
  // Reaping an exited child here sets the pid to -1, so later calls never wait on a pid the system
  // may have reused.
  if (::waitpid(agent_pid_, &status, WNOHANG) == agent_pid_) {
    agent_pid_ = -1;
    return false;
  }
  return true;
}

SimRun AgentHarness::Send(const std::string& type, const std::string& body,
                          const std::string& extra, int timeout_s, bool encrypt) {
  fs::path err = dir_ / "sim.err";
  std::string uri = broker_ ? broker_->uri() : setup_.broker->sim_uri;
  // The body is quoted, but `extra` is appended as is and is split by the shell into separate
  // arguments.
  std::string cmd = fmt::format("{} send --broker {} --uuid {} --type {} --body {} --timeout {} {}",
                                OSKA_SIM_BIN, uri, uuid_, type, Quote(body), timeout_s, extra);
  if (setup_.broker) {
    const BrokerLink& b = *setup_.broker;
    if (!b.user.empty()) cmd += " --user " + Quote(b.user) + " --password " + Quote(b.password);
    if (!b.ca_file.empty()) cmd += " --ca-file " + Quote(b.ca_file);
  }
  if (setup_.cipher && encrypt)
    cmd += " --cipher --key-file " + (home_ / "etc/payload.key").string();
  // Standard error goes to sim.err, which each call overwrites and then reads back.
  cmd += " 2>" + err.string();
  SimRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // If popen fails, a default SimRun is returned.
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A simulator killed by a signal is reported with status -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = ReadFile(err);
  return r;
}

std::string AgentHarness::AgentOutput() const {
  std::string out;
  for (int i = 1; i <= starts_; ++i) {
    out += ReadFile(dir_ / fmt::format("agent-{}.out", i));
  }
  std::string log = ReadFile(home_ / "var/log/logs/oska-agent.log");
  // Only the last 8000 bytes of the agent's log are kept.
  if (log.size() > 8000) log = log.substr(log.size() - 8000);
  return out + log;
}

}  // namespace oska::testing
