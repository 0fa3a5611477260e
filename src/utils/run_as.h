// Starts one program (no shell in between) as a chosen user, in a chosen directory, with exactly
// the environment it is given, and collects its output until it ends or a context ends it.
//
// The child is made with fork and set up with async-signal-safe calls only before exec: a process
// group of its own, standard input on /dev/null, its two output pipes and no other descriptor of
// the agent, default signal handling, then the supplementary groups, the group id and the user
// id (in this order, so that root is dropped completely), and only then the working directory,
// so that a user can only run where it may enter. The same two rules as the shell runner: when
// the context ends (time limit, shutdown) the whole process group is killed, background children
// included; children the program leaves behind when it ends by itself are left running, since a
// script may start a service on purpose.
//
// Thread-safety: no shared state; any number of threads may launch processes at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oska::utils {

// The identity a process runs as. Looked up once in the user database, in the agent.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary group included
};

struct LaunchPlan {
  std::string program;              // absolute path, run directly
  std::vector<std::string> argv;    // argv[0] first
  std::vector<std::string> env;     // "NAME=value" entries, the whole environment
  std::string dir;                  // empty: the agent's working directory
  std::optional<Credentials> user;  // empty: keep the agent's identity
  // Recorded in the run directory while it runs (RunRecord), so that a start after a crash of
  // the agent ends it. For work that must not outlive the agent: scripts from the server.
  bool track = false;
};

struct LaunchOutcome {
  // Set when the program never ran: fork, the identity change, chdir or exec failed.
  std::optional<base::Error> start_error;
  std::string out;
  std::string err;
  bool exited = false;  // the program ended and was reaped; wait_status is valid
  int wait_status = 0;  // as waitpid reports it
  bool killed = false;  // the context ended first and the group was killed
};

// Runs `plan` until the program ends or `ctx` is done (then the group is killed). A context that
// is already done runs nothing and reports a start error.
LaunchOutcome Launch(const LaunchPlan& plan, const base::ContextPtr& ctx);

// The supplementary groups of `user` with primary group `gid`, from the group database.
base::Result<std::vector<gid_t>> GroupsOf(const std::string& user, gid_t gid);

}  // namespace oska::utils
