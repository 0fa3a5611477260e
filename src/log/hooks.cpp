/*
 * Stamps log entries with where they came from and recognises the MQTT library's heap report at
 * exit. LogLocationHook::Fire writes the logger name into "@sourceSetBy" and, for entries without
 * an "adapter" field, adds "source" and "pid". MqttLogLocationHook::Fire moves an MQTT adapter's
 * "mqttSource" value into "source".
 */
#include "log/hooks.h"

#include <unistd.h>

#include <string_view>

namespace oska::log {

namespace {

constexpr std::string_view kProjectName = "oska-agent";
constexpr std::string_view kSourceSetBy = "@sourceSetBy";

}  // namespace

std::vector<Level> AllLevels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

std::string SourceOf(const std::source_location& where) {
  std::string_view file = where.file_name();
  const auto at = file.rfind(kProjectName);
  if (at != std::string_view::npos) file.remove_prefix(at + kProjectName.size());
  return std::string(file) + ":" + std::to_string(where.line());
}

void LogLocationHook::Fire(Entry& entry) const {
  // With no name, any earlier "@sourceSetBy" is removed, and neither "source" nor "pid" is added.
  if (Name.empty()) {
    entry.Erase(kSourceSetBy);
    return;
  }
  entry.Set(kSourceSetBy, Name);
  if (entry.Find("adapter") != nullptr) return;
  entry.Set("source", SourceOf(entry.where));
  entry.Set("pid", std::to_string(::getpid()));
}

void MqttLogLocationHook::Fire(Entry& entry) const {
  const std::string* mqtt_source = entry.Find("mqttSource");
  const std::string* adapter = entry.Find("adapter");
  if (mqtt_source == nullptr || mqtt_source->empty() || adapter == nullptr || *adapter != "mqtt") {
    return;
  }
  // Copied first because Erase shifts the field vector, which leaves mqtt_source dangling.
  std::string source = *mqtt_source;
  entry.Erase("mqttSource");
  entry.Set("source", std::move(source));
  entry.Set("pid", std::to_string(::getpid()));
}

bool IsClientHeapReport(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  for (std::string_view start : {"Some memory not freed at shutdown", "Heap scan start",
                                 "Heap element size", "Content ", "Heap scan end"}) {
    // substr clamps to the text's length, so a line shorter than a prefix simply fails to match.
    if (text.substr(0, start.size()) == start) return true;
  }
  return false;
}

}  // namespace oska::log
