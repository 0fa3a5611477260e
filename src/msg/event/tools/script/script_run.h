// What the handlers that run a script from the server share (the script task, the monitoring
// script, the repository mirror): the time limit of a run, the lookup of the user it runs as,
// the script file in a private work directory, the launch measured on the monotonic clock, and
// the answer built from a run.
//
// Every file is made through the handler's HostFiles and every duration read from its Clock,
// so that a test can point both elsewhere.
//
// Thread-safety: no shared state; any number of runs may use these at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "msg/event/answer.h"
#include "msg/event/host_files.h"
#include "utils/command_runner.h"
#include "utils/run_as.h"

namespace oska::event::tools {

inline constexpr std::string_view kInterpreter = "/bin/bash";
inline constexpr std::string_view kScriptTimeoutText = "命令执行超时";
// Ten years is as good as forever, and keeps the arithmetic of a limit from overflowing.
inline constexpr std::int64_t kMaxLimitSeconds = 10LL * 365 * 24 * 3600;

// What a run of a script answers.
struct ScriptOutcome {
  std::string content;
  std::int64_t code = kCodeOK;
  std::string std_out;
  std::string std_err;
  std::int64_t runtime_ms = 0;
  std::int64_t exit_code = 0;
};

// The answer of a run: its code and content, its output, run time and exit code as data.
Answer ScriptAnswer(ScriptOutcome run);

// The time limit of `seconds` below `parent` (the background when null); a limit of 0 or less
// has already expired.
std::pair<base::ContextPtr, base::CancelFunc> TimeLimit(const base::ContextPtr& parent,
                                                        std::int64_t seconds);

// The exit status of a program that exited normally; -1 otherwise (a signal, the time limit's
// kill, a program that never started).
std::int64_t ExitCode(const utils::LaunchOutcome& run);

// Milliseconds on `clock`'s monotonic time since `start`.
std::int64_t MillisSince(base::Clock& clock, base::MonoTime start);

// A user of the system's user database.
struct UserInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};
// `name` as the user database has it; nothing when it is unknown or cannot be read.
std::optional<UserInfo> LookupUser(const std::string& name);

// A script written to a new file of a work directory that the caller has prepared.
struct ScriptFileSpec {
  std::filesystem::path dir;
  std::string_view content;
  // The file's mode, set once it is written, whatever the creation mask; none: the owner-only
  // mode the file was created with.
  std::optional<mode_t> mode;
  // A name for each attempt, the file then created exclusively with `mode`; none: a random
  // name "<random>.sh".
  std::function<std::string()> name;
};
// The step of WriteScriptFile that failed.
enum class ScriptFileStep { kCreate, kWrite, kMode, kClose };
struct ScriptFile {
  std::filesystem::path path;  // also when a later step failed; the file is gone then
  std::optional<base::Error> error;
  ScriptFileStep failed = ScriptFileStep::kCreate;  // with `error`
};
// Creates, writes and closes the file; on any failure the file is removed again.
ScriptFile WriteScriptFile(HostFiles& files, const ScriptFileSpec& spec);

// A launch and how long it took on the monotonic clock.
struct TimedLaunch {
  utils::LaunchOutcome run;
  std::int64_t runtime_ms = 0;
};
// Runs `plan` through `runner` until it ends or `limit` does.
TimedLaunch LaunchTimed(utils::CommandRunner& runner, base::Clock& clock,
                        const utils::LaunchPlan& plan, const base::ContextPtr& limit);

}  // namespace oska::event::tools
