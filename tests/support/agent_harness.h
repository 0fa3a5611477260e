// Runs the real oska-agent binary for end-to-end tests.
//
// AgentHome is a private install root with its own agent.yaml and payload key; AgentProcess is
// one run of the binary in such a root, its output captured to a file, every wait bounded. The
// agent reads only what the test gives it: OSKA_ and SSL_CERT_ variables of the test's own
// environment are not passed on. AgentHarness is the whole bed on top of them: a real broker (a
// mosquitto of its own, or one the test runs), the agent under a private install root and host
// root, and the oska-sim program as the management server.
//
// Not thread-safe: one test thread drives each object. A process still running when its object
// goes is killed; the harness's destructor stops everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/mosquitto_fixture.h"

namespace oska::testing {

// The path of the built oska-agent binary.
std::filesystem::path AgentBinary();

// A temporary install root (OSKA_AGENT_HOME) removed when the object goes.
class AgentHome {
 public:
  AgentHome();
  ~AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_path() const { return root_ / "etc" / "agent.yaml"; }
  // Writes etc/agent.yaml; an in-place write (the file keeps its inode).
  void WriteConfig(const std::string& yaml) const;
  // Writes etc/payload.key with fresh random letters and digits, mode 0600.
  void WritePayloadKey() const;
  // A complete configuration for a broker on 127.0.0.1:`port`, logs and store under root().
  std::string BasicConfig(int port, const std::string& uuid = "agent-under-test") const;

 private:
  std::filesystem::path root_;
};

class AgentProcess {
 public:
  // Starts the binary with `args`, OSKA_AGENT_HOME = `home` and `extra_env` added, in `cwd`
  // (empty: the test's own). Standard output and error go to `output` (empty: a fresh file in
  // `home`).
  static base::Result<AgentProcess> Start(const std::filesystem::path& home,
                                          const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& extra_env = {},
                                          const std::filesystem::path& cwd = {},
                                          const std::filesystem::path& output = {});
  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&&) = delete;
  ~AgentProcess();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; the exit status (128 + signal when killed), or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The wait status as waitpid gave it, once the process has been reaped.
  std::optional<int> WaitStatus() const { return wait_status_; }
  // Everything written to standard output and standard error so far.
  std::string Output() const;
  // Waits until the output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  AgentProcess(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_;
  std::filesystem::path output_;
  std::optional<int> status_;
  std::optional<int> wait_status_;
};

// A broker the test runs itself (an ejabberd node or cluster, say) instead of the harness's
// mosquitto. The agent and the simulator may reach it at different addresses: two nodes of a
// cluster.
struct BrokerLink {
  std::string agent_host = "127.0.0.1";
  int agent_port = 0;
  std::string agent_transport = "tcp";  // the agent's mqtt_transport: tcp or ssl
  std::string sim_uri;                  // oska-sim's --broker
  std::string user, password;           // for both
  std::string ca_file;                  // trusted by both for TLS; empty: none needed
};

struct AgentSetup {
  bool cipher = true;
  unsigned shading_mtu = 750000;
  // Extra "NAME=value" entries of the agent's environment (after the OSKA_ ones are dropped).
  std::vector<std::string> env;
  std::optional<BrokerLink> broker;
  // base.server_ip: the management server's HTTPS side; the default reaches nothing.
  std::string server_ip = "127.0.0.1:9";
  // More "key: value" lines of the base section.
  std::vector<std::string> base_settings;
};

struct SimRun {
  int status = -1;  // exit status of oska-sim; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// The result oska-sim printed, or a discarded value when it printed none.
inline nlohmann::json ResultOf(const SimRun& r) {
  return nlohmann::json::parse(r.out, nullptr, false);
}

class AgentHarness {
 public:
  static base::Result<std::unique_ptr<AgentHarness>> Start(AgentSetup setup);
  ~AgentHarness();

  const std::string& uuid() const { return uuid_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& host() const { return host_; }
  const std::filesystem::path& scratch() const { return scratch_; }
  // The harness's own mosquitto; only when the setup named no broker.
  MosquittoBroker& broker() { return *broker_; }
  // Points oska-sim at another address of the test's broker from the next Send on.
  void set_sim_uri(const std::string& uri) { setup_.broker->sim_uri = uri; }

  // Starts the agent and waits until it has subscribed to its topic.
  base::Status StartAgent();
  // Sends `sig` and waits up to `timeout` for the agent to exit; returns its wait status.
  base::Result<int> StopAgent(int sig, std::chrono::seconds timeout = std::chrono::seconds(20));
  bool AgentAlive();
  // The running agent's process; -1 when it is not running.
  pid_t agent_pid() const { return agent_ ? agent_->pid() : -1; }

  // Runs `oska-sim send` with the broker (and its credentials), UUID and (when on and
  // `encrypt`) cipher filled in.
  SimRun Send(const std::string& type, const std::string& body, const std::string& extra = "",
              int timeout_s = 30, bool encrypt = true);
  // The agent's log file and standard streams, for failure messages.
  std::string AgentOutput() const;

 private:
  AgentHarness() = default;

  AgentSetup setup_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::filesystem::path dir_, home_, host_, scratch_;
  std::string uuid_;
  std::optional<AgentProcess> agent_;
  int starts_ = 0;
};

// A SCRIPT task body running `script` (plain text; encoded here) with a time limit.
std::string ScriptBody(const std::string& script, int timeout_s = 30);

}  // namespace oska::testing
