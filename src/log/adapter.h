// LogAdapter: the agent logger as the MQTT client library's log sink.
//
// The client reports a level and a text, and for most lines its own source position. An adapter
// is made for one level (the broker session keeps one at error and one at debug level) and, per
// line, is given the library's position with WithSource; the line then shows that position
// instead of the adapter's own call site:
//
//   LogAdapter debug(logger, Level::kDebug);
//   debug.WithSource("MQTTAsync.c", 1234).Println("connecting to", uri);
//
// Lines without a library position are dropped, as are lines of an adapter at panic or fatal
// level: the library must never end the agent.
//
// A LogAdapter is a value; copies may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "log/logger.h"

namespace oska::log {

class LogAdapter {
 public:
  LogAdapter(Logger logger, Level level) : logger_(std::move(logger)), level_(level) {}

  // A copy whose lines carry `source` ("file:line", or "function:line" where the library names
  // only a function) as their position.
  LogAdapter WithSource(std::string source) const;
  LogAdapter WithSource(std::string_view file, int line) const;

  // Joins the values with blanks.
  template <class... A>
  void Println(const A&... values) const {
    if (!Writes()) return;
    std::string text;
    bool first = true;
    auto add = [&](const auto& v) {
      if (!first) text += ' ';
      first = false;
      text += fmt::format("{}", v);
    };
    (add(values), ...);
    Write(std::move(text));
  }

  template <class... A>
  void Printf(fmt::format_string<A...> format, A&&... args) const {
    if (!Writes()) return;
    std::string text = fmt::format(format, std::forward<A>(args)...);
    // The layout ends the line; a format's own trailing newline would leave an empty one.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    Write(std::move(text));
  }

  Level level() const { return level_; }
  const std::string& source() const { return source_; }

 private:
  bool Writes() const;
  void Write(std::string text) const;

  Logger logger_;
  Level level_;
  std::string source_;
};

}  // namespace oska::log
