// The hooks that give every agent log line its call site and process ID.
//
// LogLocationHook names the logger in `@sourceSetBy` and, for the agent's own lines, sets
// `source` to the call site inside the project ("/src/msg/pool/x.cpp:120") and `pid`. Lines of
// an adapter (an entry with an `adapter` field) are left to their own hook: for the MQTT client
// that is MqttLogLocationHook, which moves the client's own position from `mqttSource` into
// `source`.
//
// Call sites come from std::source_location captured at the logging call, so the hooks need no
// stack walk.
//
// Thread-safety: both hooks are immutable once added to a core; Fire may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace oska::log {

// Every level, most severe first.
std::vector<Level> AllLevels();

class LogLocationHook {
 public:
  LogLocationHook& WithLoggerName(std::string name) {
    Name = std::move(name);
    return *this;
  }
  std::vector<Level> Levels() const { return AllLevels(); }
  void Fire(Entry& entry) const;

  std::string Name;
};

class MqttLogLocationHook {
 public:
  std::vector<Level> Levels() const { return AllLevels(); }
  void Fire(Entry& entry) const;
};

// True for the lines of the MQTT client library's memory report at exit ("Some memory not freed
// at shutdown", "Heap scan start", "Heap element", "Content", "Heap scan end"). The library
// writes them as errors at every stop, for allocations it keeps on purpose until the process
// ends; they describe the library, not a failure of the agent, and belong at debug level.
bool IsClientHeapReport(std::string_view text);

// "<path after the last "oska-agent">:<line>" of a call site; the whole path when it does not
// name the project.
std::string SourceOf(const std::source_location& where);

// Wraps a hook for Core::AddHook / Core::Configure; it fires on the levels it names.
template <class H>
Hook AsHook(H hook) {
  std::vector<Level> levels = hook.Levels();
  return [hook = std::move(hook), levels = std::move(levels)](Entry& entry) {
    for (Level l : levels) {
      if (l == entry.level) {
        hook.Fire(entry);
        return;
      }
    }
  };
}

}  // namespace oska::log
