// Runs the real oska-agent binary for end-to-end tests: a private install root with its own
// agent.yaml and payload key, the agent's output captured to a file, bounded waits.
//
// Not thread-safe; one test thread drives one AgentProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace oska::testing {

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
  // Starts the binary with `args`, OSKA_AGENT_HOME = `home`, and `extra_env` added.
  static base::Result<AgentProcess> Start(const std::filesystem::path& home,
                                          const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& extra_env = {},
                                          const std::filesystem::path& cwd = {});
  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&&) = delete;
  ~AgentProcess();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; the exit status (128 + signal when killed), or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written to standard output and standard error so far.
  std::string Output() const;
  // Waits until the output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  AgentProcess(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_;
  std::filesystem::path output_;
  std::optional<int> status_;
};

// The path of the built oska-agent binary.
std::filesystem::path AgentBinary();

}  // namespace oska::testing
