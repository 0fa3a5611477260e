// Watching a started child: both output pipes drained, its end noticed through a pidfd even
// while a background child keeps the pipes open, and the whole process group killed when the
// deadline passes or the context ends. Shared by the command runner and the script launcher,
// which start their children differently (posix_spawn; fork for a change of user).
//
// Thread-safety: a call watches one child and touches only what it is given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/posix.h"

namespace oska::utils {

struct ChildRun {
  std::string out;
  std::string err;
  int wait_status = 0;     // as waitpid reports it; the child is always reaped on return
  bool killed = false;     // the group was killed: deadline, context or a failure while watching
  bool timed_out = false;  // the deadline passed first
  std::optional<base::Error> cancelled;  // the context's error, when it ended the run
  std::optional<base::Error> io_error;   // reading the output failed
};

// Watches `pid`, the leader of its own process group, until it exits (then returns at once,
// with what its pipes hold now), `deadline` passes or `ctx` ends (then the group is killed).
// `out_r` and `err_r` are the read ends of its standard output and error.
ChildRun WatchChild(pid_t pid, base::UniqueFd out_r, base::UniqueFd err_r,
                    std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx);

}  // namespace oska::utils
