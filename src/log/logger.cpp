/*
 * Carries each message from a Logger call to its output line. Logger::Log checks the core's atomic
 * level, then builds an Entry from the clock, the level, the logger's fields, the message and the
 * call site. Core::Write then holds the core's mutex while it runs every hook in order, lays the
 * entry out and passes the line to the writer. Both layouts send every message and field value
 * through AppendLogValue, which hides URL user information and then escapes control characters
 * with AppendEscaped.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "log/time_format.h"

namespace oska::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only for an int cast to Level outside the listed values.
  return "unknown";
}

const std::string* Entry::Find(std::string_view name) const {
  for (const auto& f : fields) {
    // WithField and WithFields append without checking for duplicates, so the first field of a
    // name wins.
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// An existing field keeps its position. PlainLayout writes fields in vector order, so only new
// names go to the end.
void Entry::Set(std::string_view name, std::string value) {
  for (auto& f : fields) {
    if (f.name == name) {
      f.value = std::move(value);
      return;
    }
  }
  fields.push_back({std::string(name), std::move(value)});
}

void Entry::Erase(std::string_view name) {
  // Removes every field of that name, duplicates included.
  std::erase_if(fields, [&](const Field& f) { return f.name == name; });
}

Core::Core(Level level, Layout layout, Writer writer)
    : level_(static_cast<int>(level)), layout_(std::move(layout)), writer_(std::move(writer)) {}

void Core::Configure(Level level, Layout layout, Writer writer, std::vector<Hook> hooks) {
  base::MutexLock lock(mu_);
  layout_ = std::move(layout);
  writer_ = std::move(writer);
  hooks_ = std::move(hooks);
  // The level is atomic so that Enabled can read it without taking mu_.
  level_.store(static_cast<int>(level));
}

void Core::AddHook(Hook hook) {
  base::MutexLock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Core::Write(Entry entry) {
  base::MutexLock lock(mu_);
  // Hooks run in the order they were added, and each sees the changes of the ones before it.
  // Because all of this happens under mu_, lines from different threads never interleave. With no
  // writer, the hooks still run and the line is dropped.
  for (auto& hook : hooks_) hook(entry);
  std::string line = layout_(entry);
  if (writer_) writer_(line);
}

Logger::Logger() : core_(DefaultCore()) {}
Logger::Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Logger Logger::WithFields(const Fields& fields) const {
  // The copy shares the core and owns its field list, so the original logger is unchanged.
  Logger copy = *this;
  copy.fields_.insert(copy.fields_.end(), fields.begin(), fields.end());
  return copy;
}

void Logger::Log(Level level, std::string message, std::source_location where) const {
  // Checked before building the entry, so a disabled level costs neither a clock read nor a copy
  // of the fields.
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, fields_, std::move(message), where};
  core_->Write(std::move(entry));
}

void Logger::Fatal(MessageAt m) const {
  Log(Level::kFatal, std::string(m.text), m.where);
  // The fatal line has already gone through the core's writer; both stdio streams are flushed
  // before exit(1).
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(1);
}

namespace {

std::string LocalTime(base::WallTime t, bool with_zone) {
  return FormatMillis(t, Zone::kLocal, "%Y-%m-%d %H:%M:%S", with_zone);
}

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Bytes 0x00 to 0x1f and DEL. Bytes of 0x80 and above pass through, which leaves UTF-8 intact.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Where the authority of a URL whose "://" is at `scheme_end` ends.
std::size_t AuthorityEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\'' || c == '"' || c == '<' ||
        c == '>' || IsControl(c)) {
      break;
    }
    ++i;
  }
  return i;
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view text) {
  std::size_t done = 0;
  // Each "://" is handled in turn, and the search resumes after it.
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    const std::size_t authority = mark + 3;
    const std::size_t end = AuthorityEnd(text, authority);
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    // Text before a URL without user information stays pending in done and is copied by a later
    // append.
    if (at == std::string_view::npos) continue;
    AppendEscaped(out, text.substr(done, authority - done));
    out += "***";
    done = authority + at;
  }
  AppendEscaped(out, text.substr(done));
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t clean = 0;
  while (clean < text.size() && !IsControl(static_cast<unsigned char>(text[clean]))) ++clean;
  out.append(text.data(), clean);
  for (std::size_t i = clean; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // For example, ESC (0x1b) is written as "\x1b".
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

std::string AgentLayout(const Entry& entry) {
  std::string level(LevelName(entry.level));
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields.size());
  for (const auto& f : entry.fields) sorted.push_back(&f);
  // Sorting pointers avoids copying the fields; the sort is stable, so fields with the same name
  // keep their insertion order. '@' sorts before letters, so "@sourceSetBy" comes before "pid" and
  // "source". Only the values are written, not the names.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  std::string line = LocalTime(entry.time, false);
  line += " [";
  line += level;
  line += "] ";
  for (const Field* f : sorted) {
    line += '[';
    AppendLogValue(line, f->value);
    line += "] ";
  }
  AppendLogValue(line, entry.message);
  line += '\n';
  return line;
}

std::string PlainLayout(const Entry& entry) {
  // Local time with its zone. Fields follow in insertion order as name="value", and the names
  // themselves are not escaped.
  std::string line = fmt::format("time=\"{}\" level={} msg=\"", LocalTime(entry.time, true),
                                 LevelName(entry.level));
  AppendLogValue(line, entry.message);
  line += '"';
  for (const auto& f : entry.fields) {
    line += fmt::format(" {}=\"", f.name);
    AppendLogValue(line, f.value);
    line += '"';
  }
  line += '\n';
  return line;
}

const std::shared_ptr<Core>& DefaultCore() {
  // Never destroyed: threads may still log while exit() (Fatal among others) runs the static
  // destructors, and the file output writes each line through at once, so nothing is lost.
  static const auto* core =
      new std::shared_ptr<Core>(std::make_shared<Core>(Level::kInfo, PlainLayout, WriteStderr));
  return *core;
}

}  // namespace oska::log
