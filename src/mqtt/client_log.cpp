/*
 * Routes the MQTT client library's trace callback into an agent logger. InstallClientLog stores
 * the logger in a mutex-guarded global, then sets the library's trace level and callback. OnTrace
 * copies the logger out under the lock and parses the line with ParseClientLine: it strips the
 * timestamp, maps the level and extracts the source position. It then writes the line with
 * WriteClientLine outside the lock.
 */
#include "mqtt/client_log.h"

#include <MQTTAsync.h>

#include <cctype>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "log/hooks.h"

namespace oska::mqtt {
namespace {

base::Mutex g_mu;
std::optional<log::Logger> g_logger GUARDED_BY(g_mu);

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The library prefixes its lines with "YYYYMMDD HHMMSS.mmm "; the agent's own layout has the time.
std::string_view StripTimestamp(std::string_view s) {
  // Requiring more than 20 characters means the stripped line keeps at least one character after
  // the "YYYYMMDD HHMMSS.mmm " prefix.
  if (s.size() > 20 && IsDigits(s.substr(0, 8)) && s[8] == ' ' && IsDigits(s.substr(9, 6)) &&
      s[15] == '.' && IsDigits(s.substr(16, 3)) && s[19] == ' ') {
    return s.substr(20);
  }
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Function entry and exit lines end in "> name:line" or "< name:line".
std::string SourceOf(std::string_view s) {
  // The text after the last '<' or '>' is used: "> MQTTAsync_connect:123 rc" gives
  // "MQTTAsync_connect:123", while a name with characters other than letters, digits or '_', or a
  // non-numeric line, gives "".
  const auto marker = s.find_last_of("<>");
  if (marker == std::string_view::npos) return "";
  std::string_view tail = Trim(s.substr(marker + 1));
  const auto colon = tail.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view name = tail.substr(0, colon);
  std::string_view line = tail.substr(colon + 1);
  const auto space = line.find(' ');
  if (space != std::string_view::npos) line = line.substr(0, space);
  if (!IsDigits(line)) return "";
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return "";
  }
  return std::string(name) + ":" + std::string(line);
}

void OnTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (message == nullptr) return;
  std::optional<log::Logger> logger;
  {
    base::MutexLock lock(g_mu);
    // The copy is taken under the lock, so writing the line does not hold g_mu and a concurrent
    // InstallClientLog is not blocked by slow output.
    logger = g_logger;
  }
  if (!logger) return;
  const ClientLine line = ParseClientLine(static_cast<int>(level), message);
  // Lines that are empty after stripping and trimming are dropped.
  if (line.text.empty()) return;
  WriteClientLine(*logger, line);
}

}  // namespace

ClientLine ParseClientLine(int library_level, std::string_view message) {
  ClientLine line;
  // Every level from MQTTASYNC_TRACE_ERROR upward becomes an error; everything below becomes
  // debug.
  line.level = library_level >= MQTTASYNC_TRACE_ERROR ? log::Level::kError : log::Level::kDebug;
  const std::string_view text = Trim(StripTimestamp(message));
  line.text = std::string(text);
  // Heap reports are downgraded to debug even when the library sent them at an error level.
  if (log::IsClientHeapReport(text)) line.level = log::Level::kDebug;
  line.source = SourceOf(text);
  return line;
}

void WriteClientLine(const log::Logger& logger, const ClientLine& line) {
  // Checking the level first avoids building the field-carrying loggers for lines that would be
  // discarded.
  if (!logger.Enabled(line.level)) return;
  log::Logger out = logger.WithField("adapter", "mqtt");
  if (!line.source.empty()) out = out.WithField("mqttSource", line.source);
  out.Log(line.level, line.text, std::source_location::current());
}

void InstallClientLog(const log::Logger& logger) {
  {
    base::MutexLock lock(g_mu);
    g_logger = logger;
  }
  MQTTAsync_setTraceLevel(logger.Enabled(log::Level::kDebug) ? MQTTASYNC_TRACE_PROTOCOL
                                                             : MQTTASYNC_TRACE_ERROR);
  MQTTAsync_setTraceCallback(&OnTrace);
}

}  // namespace oska::mqtt
