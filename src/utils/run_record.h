// Records of the scripts running now, so that a start after a crash can end what the crashed
// agent left behind. A script runs in a process group of its own, and the agent kills that group
// at the time limit; when the agent itself dies (kill -9, out of memory, a second SIGTERM) no one
// does, and the script would run on as root past its limit, and beside its own rerun once the
// task is taken up again.
//
// One file per running script, "<run dir>/<pgid>", holding the boot ID and the leader's start
// time (clock ticks after boot, from /proc/<pid>/stat): together they tell the recorded group from
// a later process that reuses the number. The file goes when the leader has been reaped.
//
// Thread-safety: records are independent files; any thread may make or end one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace oska::utils {

// "<install root>/var/run/scripts".
std::filesystem::path RunRecordDir();

// The record of one started group; removed by the destructor.
class RunRecord {
 public:
  // Records `pgid` (the leader's PID) in `dir`; an empty record when that fails (the script still
  // runs, only a crash would leave it unrecorded).
  static RunRecord Begin(pid_t pgid, const std::filesystem::path& dir = RunRecordDir());
  RunRecord() = default;
  RunRecord(RunRecord&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  RunRecord& operator=(RunRecord&&) = delete;
  RunRecord(const RunRecord&) = delete;
  ~RunRecord();

 private:
  explicit RunRecord(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Kills (SIGKILL) every recorded group that still belongs to the run that recorded it, and
// removes every record. Returns the groups killed. Call at start, before any task runs.
std::vector<pid_t> EndLeftoverRuns(const std::filesystem::path& dir = RunRecordDir());

// Removes the script files ("<digits>.sh") a run left in `dir`; returns how many. Call at start,
// before any task runs: then none of them belongs to a live run.
int RemoveStaleScripts(const std::filesystem::path& dir);

}  // namespace oska::utils
