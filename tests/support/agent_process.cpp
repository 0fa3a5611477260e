/*
 * Runs the oska-agent binary in a temporary install root for tests. AgentHome creates that root,
 * writes agent.yaml in place and replaces the payload key. AgentProcess::Start spawns the binary
 * with OSKA_AGENT_HOME set and its output captured to a numbered file in the home. Wait reaps the
 * child by polling waitpid and caches the status, and the destructor kills and reaps a child that
 * is still running.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/random.h"
#include "support/scoped.h"
#include "utils/payload_key.h"

extern char** environ;

namespace oska::testing {

std::filesystem::path AgentBinary() { return OSKA_AGENT_BINARY; }

AgentHome::AgentHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "oska-home-XXXXXX").string();
  char* dir = ::mkdtemp(pattern.data());
  if (dir == nullptr) std::abort();
  root_ = dir;
  std::filesystem::create_directories(root_ / "etc");
}

AgentHome::~AgentHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Overwrites without truncating so the inode is kept, then creates the file if it is missing, then
// trims any leftover tail to the new length.
void AgentHome::WriteConfig(const std::string& yaml) const {
  std::ofstream out(config_path(), std::ios::binary | std::ios::in | std::ios::out);
  if (!out.is_open()) out.open(config_path(), std::ios::binary | std::ios::out);
  out.seekp(0);
  out << yaml;
  out.close();
  std::filesystem::resize_file(config_path(), yaml.size());
}

void AgentHome::WritePayloadKey() const {
  auto path = root_ / "etc" / "payload.key";
  std::filesystem::remove(path);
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

base::Result<AgentProcess> AgentProcess::Start(const std::filesystem::path& home,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& extra_env,
                                               const std::filesystem::path& cwd) {
  // Each start gets a fresh numbered output file in `home`, such as agent-output-1.txt and then
  // agent-output-2.txt.
  static int serial = 0;
  auto output = home / ("agent-output-" + std::to_string(++serial) + ".txt");
  std::map<std::string, std::string> env;
  // The whole parent environment is inherited here, and OSKA_AGENT_HOME and extra_env then
  // override it.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["OSKA_AGENT_HOME"] = home.string();
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = AgentBinary().string();
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child changes directory through a tiny shell only when asked to.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, and standard output and error share one truncated file of mode
  // 0600.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error("spawn " + binary + " failed: " + std::to_string(rc));
  return AgentProcess(pid, output);
}

AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(other.pid_), output_(std::move(other.output_)), status_(other.status_) {
  // The moved-from object gets -1, so its destructor and Signal leave the process alone.
  other.pid_ = -1;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void AgentProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  // Once the child is reaped, the cached status is returned, because waitpid cannot reap it twice.
  if (status_) return status_;
  Eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A signal death maps to 128 plus the signal number: SIGTERM (15) becomes 143.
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

}  // namespace oska::testing
