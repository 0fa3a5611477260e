// Many tasks through one session, for benchmarks and soak runs: N tasks at a fixed rate or all
// at once, then latency (publish to verified result) and completeness.
//
// RunScenario drives the session from the calling thread; Summarize is a pure function.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "task_session.h"

namespace oska::sim {

struct ScenarioOptions {
  int type = 0;
  std::string body;  // JSON object; each task gets its own messageId
  std::string tag;
  int count = 1;
  double rate = 0;                   // tasks per second; 0 sends them in one burst
  std::chrono::seconds timeout{60};  // for the whole run, after the last publication
  bool cipher = false;
};

struct ScenarioReport {
  int count = 0;
  int published = 0;
  int acked = 0;
  int complete = 0;
  int verify_failed = 0;
  double min_ms = 0, median_ms = 0, max_ms = 0;  // over the complete tasks
  std::vector<std::string> failures;             // "messageId: detail"
};

base::Result<ScenarioReport> RunScenario(TaskSession& session, const ScenarioOptions& options,
                                         const utils::AESCipher* cipher);

ScenarioReport Summarize(int count, int published, const std::vector<TaskOutcome>& outcomes,
                         const std::vector<std::string>& ids);

// One JSON object.
std::string FormatReport(const ScenarioReport& report);

}  // namespace oska::sim
