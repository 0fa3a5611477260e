// The server's side of a chaos soak: SCRIPT tasks sent at an even pace through one session that
// rides out broker restarts, each task sent again (same message ID) while it has no result, as
// a real server does with work the agent dropped unacknowledged, and a final drain that keeps
// acknowledging whatever the agent delivers again until it falls quiet.
//
// Each task's script appends one line to "<marker_dir>/<messageId>" (a nonce of its own) and
// names its message ID and that nonce on every line of its output, so that the caller can count
// the runs, match the result to its task and to one run, and catch a result mixed from two.
//
// RunSoak drives the session from the calling thread.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "task_session.h"

namespace oska::sim {

struct SoakOptions {
  int count = 100;
  std::chrono::milliseconds spread{180000};  // first to last task
  std::string marker_dir;                    // absolute; letters, digits and "/._-" only
  double script_seconds = 1;                 // how long each script runs after its marker
  std::chrono::seconds resend_after{30};     // without a result since the last publication
  std::chrono::seconds timeout{300};         // after the last task, for every result
  std::chrono::seconds quiet{25};            // drain: no publication for this long
  std::string tag = "soak";
  int output_lines = 40;  // lines of output per run, each with the run's nonce
  // Every Nth task (0: none) has its shard 0's first delivery left unacknowledged.
  std::size_t withhold_every = 0;
  // Every Nth task (0: none) has the acknowledgement of its shard 0 held for `hold` from its
  // first arrival (every delivery in that time unanswered), as a server slow to answer.
  std::size_t hold_every = 0;
  std::chrono::milliseconds hold{45000};
};

struct SoakTask {
  std::string id;
  int publications = 0;  // accepted by the broker
  bool acked = false;
  SendStatus status = SendStatus::kTimeout;
  std::string detail;
  double latency_ms = 0;  // first publication to the verified result
  std::string nonce;      // the nonce of the run whose result arrived
  bool mixed = false;     // the result carried the nonces of more than one run
};

struct SoakReport {
  std::vector<SoakTask> tasks;
  int complete = 0;
  int resent = 0;  // tasks published more than once
  double drain_s = 0;
};

// The script of task `id`.
std::string SoakScript(const SoakOptions& options, const std::string& id);
// The run nonces a result's text carries.
std::set<std::string> SoakNonces(const std::string& result);

base::Result<SoakReport> RunSoak(TaskSession& session, const SoakOptions& options,
                                 const utils::AESCipher* cipher);

// One JSON object per task, one line each.
std::string FormatSoakTasks(const SoakReport& report);
// One JSON object: counts over all tasks.
std::string FormatSoakSummary(const SoakReport& report);

}  // namespace oska::sim
