// Setting up the agent logger from the log section of agent.yaml.
//
// The agent logger writes every line to standard output and to a size-rotated file, in the
// agent layout, with the location hooks (LogLocationHook named "agent-server", then
// MqttLogLocationHook). Until RegisterLogMust runs, the process-wide logger writes plain lines
// to standard error at info level.
//
// A path under "/opt/oska-agent" in the configuration follows the install root
// (OSKA_AGENT_HOME).
//
// Thread-safety: all functions may be called from any thread; reconfiguring the process-wide
// core is safe while other threads log (their lines go to the old or the new output, whole).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/options.h"
#include "log/logger.h"
#include "log/rotating_writer.h"

namespace oska::log {

inline constexpr std::string_view kAgentLoggerName = "agent-server";
// Where the log goes when the configuration names no file.
inline constexpr std::string_view kDefaultAgentLogPath =
    "/opt/oska-agent/var/log/logs/oska-agent.log";

// `log_level` as a level: 0 panic ... 6 trace; larger numbers mean trace.
Level LevelFromConfig(std::int64_t log_level);

// The log file named by `agent_log_path`, relocated under the install root.
std::filesystem::path AgentLogFile(const config::Log& log);

// The rotating file writer for the log section.
RotateOptions RotateOptionsFor(const config::Log& log);

// A writer that copies every line to standard output and then to `file`. A failing file is
// reported once on standard error until it works again; standard output keeps the lines.
Writer StdoutAndFile(std::shared_ptr<RotatingFileWriter> file);

// Sets `core` up as the agent logger for `options`. Without a log section the lines go to
// standard output only, at info level, and the problem is logged.
void ConfigureAgentCore(const std::shared_ptr<Core>& core, const config::AgentOptions& options);

// Makes the process-wide agent logger (and every file writer registered with
// RegisterReopenable) open its files again at their paths; for SIGHUP after an outside log
// rotation. Returns the number of files that will be opened again.
int ReopenLogFiles();
// Adds `file` to what ReopenLogFiles reopens, for as long as it lives.
void RegisterReopenable(const std::shared_ptr<RotatingFileWriter>& file);

// Configures the process-wide core and returns its logger.
Logger RegisterLogMust(const config::AgentOptions& options);

// A new logger with its own core, configured like RegisterLogMust.
Logger registerLog(const config::AgentOptions& options);  // NOLINT(readability-identifier-naming)

// The logger of a child-process role, writing to `path` (the configured file when empty).
// Loads and checks agent.yaml from its fixed place; when that fails the reason is logged on the
// process-wide logger and there is no logger.
std::optional<Logger> NewAgentChildProcessLog(const std::string& path);

}  // namespace oska::log
