/*
 * Builds and drives an end-to-end bed around the oska-agent binary. AgentHome makes a throwaway
 * install root and writes its configuration and key. AgentProcess spawns the binary with OSKA_ and
 * SSL_CERT_ variables removed from the inherited environment, sends its output to a file and reaps
 * it by polling waitpid. AgentHarness::Start either adopts a given broker or starts a mosquitto,
 * lays out a private directory with home, host and scratch roots, writes agent.yaml and then calls
 * StartAgent. Send runs oska-sim against the same broker and UUID, and the destructor stops the
 * agent before the broker and then deletes the directory.
 */
#include "support/agent_harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "support/scoped.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

// Needed to copy the parent's environment into the child's, since posix_spawn takes an explicit
// envp.
extern char** environ;

namespace oska::testing {
namespace {

namespace fs = std::filesystem;

// Wraps `s` in single quotes for the shell that popen uses, turning each embedded quote into '\''
// so it closes, escapes and reopens; for example, it's becomes 'it'\''s'.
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

std::filesystem::path AgentBinary() { return OSKA_AGENT_BIN; }

AgentHome::AgentHome() {
  std::string pattern = (fs::temp_directory_path() / "oska-home-XXXXXX").string();
  char* dir = ::mkdtemp(pattern.data());
  if (dir == nullptr) std::abort();
  root_ = dir;
  fs::create_directories(root_ / "etc");
}

AgentHome::~AgentHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Opening with in|out does not truncate, so the existing inode is overwritten in place. That mode
// fails when the file is missing, so a plain out open creates it instead. resize_file then cuts
// off any tail left by a longer old file: 120 old bytes followed by 80 new ones leave 80.
void AgentHome::WriteConfig(const std::string& yaml) const {
  std::ofstream out(config_path(), std::ios::binary | std::ios::in | std::ios::out);
  if (!out.is_open()) out.open(config_path(), std::ios::binary | std::ios::out);
  out.seekp(0);
  out << yaml;
  out.close();
  fs::resize_file(config_path(), yaml.size());
}

// Any earlier key file is removed before a new one is written, and a failed write aborts the whole
// test process.
void AgentHome::WritePayloadKey() const {
  auto path = root_ / "etc" / "payload.key";
  fs::remove(path);
  if (!utils::WritePayloadKeyFile(path).ok()) std::abort();
}

std::string AgentHome::BasicConfig(int port, const std::string& uuid) const {
  std::ostringstream y;
  y << "base:\n"
    << "    agent_version: 1.0.0\n"
    << "    agent_uuid: " << uuid << "\n"
    << "    client_ip: 127.0.0.1\n"
    << "    server_ip: 127.0.0.1:1\n"
    << "    cipher_enable: false\n"
    << "mqtt:\n"
    << "    sub_qos: 1\n"
    << "    pub_qos: 1\n"
    << "    retain: true\n"
    << "    mqtt_host: 127.0.0.1\n"
    << "    mqtt_port: \"" << port << "\"\n"
    << "    mqtt_protocol: 5\n"
    << "    mqtt_transport: tcp\n"
    << "    mqtt_keepalive: 60\n"
    << "    mqtt_clean_start: false\n"
    << "    mqtt_session_expiry_inteval: 150\n"
    << "    shading_mtu: 750000\n"
    << "    msg_max_size: 7500000\n"
    << "    mqtt_return_topic: agent-return-topic\n"
    << "log:\n"
    << "    log_level: 5\n"
    << "    agent_log_path: " << (root_ / "var/log/logs/oska-agent.log").string() << "\n"
    << "    maxsize: 100\n"
    << "    maxbackups: 10\n"
    << "    maxage: 7\n"
    << "    compress: true\n"
    << "    report_caller: true\n"
    << "db:\n"
    << "    path: " << (root_ / "var/db").string() << "\n";
  return y.str();
}

base::Result<AgentProcess> AgentProcess::Start(const fs::path& home,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& extra_env,
                                               const fs::path& cwd, const fs::path& output) {
  // Numbers default output files per process, so successive starts in one home do not overwrite
  // each other's output.
  static int serial = 0;
  const fs::path out =
      output.empty() ? home / ("agent-output-" + std::to_string(++serial) + ".txt") : output;
  std::map<std::string, std::string> env;
  // Copies the parent environment but skips OSKA_ and SSL_CERT_ entries, so the agent sees only
  // what the test passes in. The std::map keeps one value per name and lets later assignments
  // override earlier ones.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.rfind("OSKA_", 0) == 0 || kv.rfind("SSL_CERT_", 0) == 0) continue;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // extra_env is applied after OSKA_AGENT_HOME, so a caller can override even that.
  env["OSKA_AGENT_HOME"] = home.string();
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // envp and argv point into env_strings and argv_strings, which must stay alive until posix_spawn
  // has returned.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = AgentBinary().string();
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads from /dev/null, standard output goes to `out` (truncated, mode 0600) and
  // standard error is a duplicate of it, so both streams land in one file in the order they were
  // written.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno, and that number is what the
  // error message reports.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error(fmt::format("cannot start {}: {}", binary, rc));
  return AgentProcess(pid, out);
}

AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(other.pid_),
      output_(std::move(other.output_)),
      status_(other.status_),
      wait_status_(other.wait_status_) {
  // A pid of -1 keeps the moved-from object's destructor and Signal from touching the process.
  other.pid_ = -1;
}

// Kills only a child that has not been reaped yet; the blocking waitpid then reaps it so no zombie
// is left behind.
AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Sends nothing once the process has been reaped, because its pid may then belong to another
// process.
void AgentProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid can reap a child only once, so a status that is already known is returned from the
  // cache.
  if (status_) return status_;
  Eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        wait_status_ = st;
        // A normal exit gives its code, while a signal gives 128 plus its number: exit(3) yields 3
        // and SIGKILL (9) yields 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  return status_;
}

std::string AgentProcess::Output() const { return ReadFile(output_); }

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, timeout);
}

std::string ScriptBody(const std::string& script, int timeout_s) {
  // ordered_json keeps the keys in the order listed, and the script text travels base64-encoded.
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
  std::string host = "127.0.0.1", transport = "tcp", user, password;
  int port = 0;
  if (setup.broker) {
    host = setup.broker->agent_host;
    port = setup.broker->agent_port;
    transport = setup.broker->agent_transport;
    user = setup.broker->user;
    password = setup.broker->password;
    // Inherited SSL_CERT_ variables are dropped by AgentProcess::Start, so the broker's CA is
    // passed to the agent explicitly through setup_.env.
    if (!setup.broker->ca_file.empty()) {
      h->setup_.env.push_back("SSL_CERT_FILE=" + setup.broker->ca_file);
    }
  } else {
    auto broker = MosquittoBroker::Start();
    if (!broker.ok()) return broker.error();
    h->broker_ = std::move(*broker);
    port = h->broker_->port();
  }

  char tmpl[] = "/tmp/oska-e2e-XXXXXX";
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
  fs::permissions(h->home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::error_code ec;
  // The host root gets copies of these identity files; copy errors land in `ec` and are ignored.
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
  // The pid and port make the UUID unique across parallel test processes and brokers: pid 4242 on
  // port 1883 gives e2e-4242-1883.
  h->uuid_ = fmt::format("e2e-{}-{}", ::getpid(), port);
  std::string base_settings;
  // Each extra line is indented two spaces so that it falls inside the base section, in front of
  // the mqtt key.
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
  yaml.close();
  if (auto st = h->StartAgent(); !st.ok()) return st.error();
  return h;
}

AgentHarness::~AgentHarness() {
  // The agent is killed before the broker is reset, and only then is the directory tree removed.
  if (agent_) (void)StopAgent(SIGKILL, std::chrono::seconds(5));
  broker_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

base::Status AgentHarness::StartAgent() {
  // starts_ names each run's output file (agent-1.out, agent-2.out, and so on), which AgentOutput
  // later reads back in that order.
  ++starts_;
  std::map<std::string, std::string> env{{"OSKA_HOST_ROOT", host_.string()}};
  for (const auto& entry : setup_.env) {
    const auto eq = entry.find('=');
    // An entry without '=' sets its name to an empty value.
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  const fs::path out = dir_ / fmt::format("agent-{}.out", starts_);
  // Counts the earlier subscription lines so that only a new one counts: after one previous run
  // the count is 1, so the wait is for 2.
  const int count_before = broker_ ? broker_->CountInLog("agent/" + uuid_) : 0;
  auto started = AgentProcess::Start(home_, {"start"}, env, {}, out);
  if (!started.ok()) return started.error();
  agent_.emplace(std::move(started).value());
  // Only mosquitto logs subscriptions; on another broker the start line below comes after it.
  if (broker_ &&
      !broker_->WaitForLog("agent/" + uuid_, count_before + 1, std::chrono::seconds(30))) {
    return base::Error("the agent did not subscribe to its topic:\n" + AgentOutput());
  }
  // The subscription comes before the inbound handler is in place; a task published in between
  // would be lost, so wait for the end of start-up as well.
  const bool up = Eventually(
      [&] {
        // Also stops early when the agent has died, so a crash is reported at once instead of
        // after 30 seconds.
        return agent_->Output().find("agent server start success!") != std::string::npos ||
               !AgentAlive();
      },
      std::chrono::seconds(30));
  if (!up || !AgentAlive()) {
    return base::Error("the agent did not finish starting:\n" + AgentOutput());
  }
  return base::Ok();
}

base::Result<int> AgentHarness::StopAgent(int sig, std::chrono::seconds timeout) {
  if (!agent_) return base::Error("agent not running");
  agent_->Signal(sig);
  const bool exited = agent_->Wait(timeout).has_value();
  // The raw wait status is read before reset, which destroys the process object.
  const std::optional<int> status = agent_->WaitStatus();
  // Even on a time-out the process is reaped here, so the harness never keeps an agent that is
  // still running after a stop.
  agent_.reset();  // kills and reaps one that is still running
  if (!exited) return base::Error("the agent did not exit in time");
  return *status;
}

bool AgentHarness::AgentAlive() {
  if (!agent_) return false;
  // A zero time-out polls once without blocking; an agent that has exited is dropped, so agent_pid
  // then reports -1.
  if (agent_->Wait(std::chrono::milliseconds(0)).has_value()) {
    agent_.reset();
    return false;
  }
  return true;
}

SimRun AgentHarness::Send(const std::string& type, const std::string& body,
                          const std::string& extra, int timeout_s, bool encrypt) {
  fs::path err = dir_ / "sim.err";
  // The harness's own mosquitto takes precedence; otherwise the test's broker must be set and
  // supply sim_uri.
  std::string uri = broker_ ? broker_->uri() : setup_.broker->sim_uri;
  std::string cmd = fmt::format("{} send --broker {} --uuid {} --type {} --body {} --timeout {} {}",
                                OSKA_SIM_BIN, uri, uuid_, type, Quote(body), timeout_s, extra);
  if (setup_.broker) {
    const BrokerLink& b = *setup_.broker;
    if (!b.user.empty()) cmd += " --user " + Quote(b.user) + " --password " + Quote(b.password);
    if (!b.ca_file.empty()) cmd += " --ca-file " + Quote(b.ca_file);
  }
  if (setup_.cipher && encrypt)
    cmd += " --cipher --key-file " + (home_ / "etc/payload.key").string();
  // Standard error goes to a file so that the pipe carries only standard output, which ResultOf
  // parses as JSON.
  cmd += " 2>" + err.string();
  SimRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // When popen fails, a default SimRun comes back with status -1 and empty streams.
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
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
  // Keeps only the last 8000 bytes of the log file so failure messages stay readable.
  if (log.size() > 8000) log = log.substr(log.size() - 8000);
  return out + log;
}

}  // namespace oska::testing
