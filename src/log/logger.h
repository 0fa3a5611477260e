// The agent logger: levelled messages with named fields, written in one fixed line layout.
//
//   2024-03-05 14:07:09.042 [DEBUG] [agent-server] [42] [1234] [/src/msg/pool/x.cpp:120] text
//
// A Logger is a cheap value: a shared core (level, hooks, output) plus the fields added with
// WithField. Copies may be used from any thread; the core serialises writes.
//
// Format strings use fmt syntax ("{}"); the call site is captured automatically.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace oska::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// One message on its way to the output. Hooks may change its fields before it is laid out.
struct Entry {
  base::WallTime time;
  Level level;
  Fields fields;
  std::string message;
  std::source_location where;

  const std::string* Find(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Erase(std::string_view name);
};

// Runs on every entry, before layout, on the logging thread.
using Hook = std::function<void(Entry&)>;
// Turns an entry into the bytes of one line (with its newline).
using Layout = std::function<std::string(const Entry&)>;
// Receives finished lines; called under the core's lock, one line at a time.
using Writer = std::function<void(std::string_view line)>;

// The shared part of loggers: level, hooks, layout and output. Thread-safe.
class Core {
 public:
  Core(Level level, Layout layout, Writer writer);

  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  void Configure(Level level, Layout layout, Writer writer, std::vector<Hook> hooks);
  void AddHook(Hook hook);
  void Write(Entry entry);

 private:
  std::atomic<int> level_;
  base::Mutex mu_;
  Layout layout_ GUARDED_BY(mu_);
  Writer writer_ GUARDED_BY(mu_);
  std::vector<Hook> hooks_ GUARDED_BY(mu_);
};

// A format string together with the call site of the logging call.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor)
                     std::source_location where = std::source_location::current())
      : format(s), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// A plain message together with the call site.
struct MessageAt {
  template <class S>
  MessageAt(const S& s,  // NOLINT(google-explicit-constructor)
            std::source_location where = std::source_location::current())
      : text(s), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  // The process-wide logger.
  Logger();
  explicit Logger(std::shared_ptr<Core> core);

  template <class T>
  Logger WithField(std::string name, const T& value) const {
    Logger copy = *this;
    copy.fields_.push_back({std::move(name), fmt::format("{}", value)});
    return copy;
  }
  Logger WithFields(const Fields& fields) const;

  bool Enabled(Level level) const { return core_->Enabled(level); }
  const std::shared_ptr<Core>& core() const { return core_; }

  void Log(Level level, std::string message, std::source_location where) const;

#define OSKA_LOG_LEVEL_METHODS(Name, level)                                                   \
  void Name(MessageAt m) const { Log(level, std::string(m.text), m.where); }                  \
  template <class... A>                                                                       \
  void Name##f(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {                   \
    if (Enabled(level)) Log(level, fmt::format(f.format, std::forward<A>(args)...), f.where); \
  }
  OSKA_LOG_LEVEL_METHODS(Error, Level::kError)
  OSKA_LOG_LEVEL_METHODS(Warn, Level::kWarning)
  OSKA_LOG_LEVEL_METHODS(Info, Level::kInfo)
  OSKA_LOG_LEVEL_METHODS(Debug, Level::kDebug)
  OSKA_LOG_LEVEL_METHODS(Trace, Level::kTrace)
#undef OSKA_LOG_LEVEL_METHODS

  // Writes at fatal level and ends the process with exit status 1.
  [[noreturn]] void Fatal(MessageAt m) const;
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... args) const {
    Fatal(MessageAt(fmt::format(f.format, std::forward<A>(args)...), f.where));
  }

 private:
  std::shared_ptr<Core> core_;
  Fields fields_;
};

// The process-wide core. Until the agent logger is set up it writes plain text lines to
// standard error at info level.
const std::shared_ptr<Core>& DefaultCore();
inline Logger Default() { return Logger(DefaultCore()); }

// The agent's line layout (see the top of this file).
std::string AgentLayout(const Entry& entry);
// Appends `text` with every control character escaped (LF as "\n", CR as "\r", tab as "\t",
// the others and DEL as "\xNN"), so that no value, whatever it holds, can end the line or start
// one that looks like the agent's own.
void AppendEscaped(std::string& out, std::string_view text);
// AppendEscaped of `text` with the user information of every URL in it ("scheme://user:pass@")
// replaced by "***": the layouts write every message and field value so, so that no credential
// of a repository, package or mirror address reaches a log, whoever logged it.
void AppendLogValue(std::string& out, std::string_view text);
// The plain text layout of the process-wide logger before set-up.
std::string PlainLayout(const Entry& entry);

}  // namespace oska::log
