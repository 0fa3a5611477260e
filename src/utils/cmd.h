// The shell command runner every handler shares: runs a command text with /bin/bash -c under a
// deadline and hands back its output, its exit code and an error.
//
// The child runs in a process group of its own with standard input on /dev/null and no file
// descriptor of the agent besides its two output pipes. Two rules for what it starts:
//  - At the deadline (or when the optional context ends) the whole group is killed, background
//    helpers included: nothing of a command that overran its time limit keeps running.
//  - A command that ends by itself returns at once, and whatever it left running in the
//    background stays: commands start services and daemons on purpose (an init script, a
//    daemon that forks), and killing them would undo the command's work. Only the output
//    written before the leader ended is returned.
// Processes that detach into a session of their own are out of reach of the group kill.
//
// Thread-safety: the runner keeps no shared state; any number of threads may run commands at
// once. Each call owns its process, its buffers and its deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oska::utils {

// The error of a command that ran into its time limit.
inline constexpr std::string_view kCmdTimeoutText = "执行任务超时";
base::Error CmdTimeoutError();

// The four results of a command, in the order callers unpack them:
//   auto [out, err, code, error] = RunCmdSysctl("rpm -qa", 30);
struct CmdResult {
  std::string std_out;  // everything written to standard output, unchanged
  std::string std_err;  // everything written to standard error, unchanged
  // The exit status; -1 when a signal ended the shell; 0 on success, on a time-out and when the
  // failure is not about the exit status.
  int exit_code = 0;
  // Empty on success. "exit status N", "signal: killed", "执行任务超时", or why the shell could
  // not be started.
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// The option record of RunCmdSysctlBest.
struct CmdOptions {
  std::string dir = ".";           // working directory of the shell
  base::ContextPtr ctx = nullptr;  // ends the command early when done (shutdown)
};
using DialOption = std::function<void(CmdOptions&)>;

DialOption WithDir(std::string dir);
DialOption WithContext(base::ContextPtr ctx);

// Runs `/bin/bash -c command` in the agent's working directory and environment. A non-zero exit
// status is an error ("exit status N"); a time-out of 0 s has always passed and runs nothing.
// When `ctx` ends first the command is killed and the context's error is returned (code -1).
CmdResult RunCmdSysctl(std::string_view command, std::uint64_t timeout_seconds,
                       const base::ContextPtr& ctx = nullptr);

// RunCmdSysctl for a script from the server, which must not outlive the agent: the shell's
// process group is recorded in the run directory until the shell is reaped (RunRecord), so that
// a start after a crash of the agent ends what is left of it.
CmdResult RunTrackedCmdSysctl(std::string_view command, std::uint64_t timeout_seconds,
                              const base::ContextPtr& ctx = nullptr);

// Like RunCmdSysctl, in the directory the options name ("." by default). A failed wait other
// than the time-out (non-zero status, signal) is not an error here: the exit code is the only
// sign of failure.
CmdResult RunCmdSysctlBest(std::string_view command, std::uint64_t timeout_seconds,
                           const std::vector<DialOption>& options = {});

// Quotes one value as a single shell word: 'value' with every ' written as '\''. Every value
// that reaches a command line from a task, a server answer or a file goes through here. A value
// holding a NUL byte cannot be passed to a process at all; the runner refuses such commands.
std::string ShellQuote(std::string_view value);

}  // namespace oska::utils
