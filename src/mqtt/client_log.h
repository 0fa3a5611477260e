// Lines of the MQTT client library in the agent log. The library reports through one
// process-wide trace callback; its error lines are written at error level, its protocol lines at
// debug level, each with the fields `adapter` = "mqtt" and, where the library names one, its own
// source position (function and line) as `mqttSource`.
//
// Thread-safety: InstallClientLog may be called from any thread; the library's callback may run on
// any of its threads.
#pragma once

#include <string>
#include <string_view>

#include "log/logger.h"

namespace oska::mqtt {

struct ClientLine {
  log::Level level = log::Level::kDebug;
  std::string source;  // "function:line", empty when the line names no position
  std::string text;
};

// Reads one trace line of the library at its trace level (1 maximum ... 7 fatal). Lines at the
// library's error levels (5 and above) become error lines, all others debug lines.
ClientLine ParseClientLine(int library_level, std::string_view message);

// Routes the library's trace output to `logger` from now on (replacing an earlier logger). The
// library is asked only for what the logger will write: protocol lines when debug is enabled,
// error lines otherwise.
void InstallClientLog(const log::Logger& logger);

// Writes one parsed line to `logger` with the adapter fields.
void WriteClientLine(const log::Logger& logger, const ClientLine& line);

}  // namespace oska::mqtt
