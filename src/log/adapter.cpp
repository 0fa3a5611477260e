/*
 * Completes LogAdapter: WithSource makes a copy carrying a library position, Writes lets a line
 * through only if it has a position, a non-fatal level and an enabled logger, and Write tags it as
 * MQTT output.
 */
#include "log/adapter.h"

namespace oska::log {

LogAdapter LogAdapter::WithSource(std::string source) const {
  LogAdapter copy = *this;
  copy.source_ = std::move(source);
  return copy;
}

LogAdapter LogAdapter::WithSource(std::string_view file, int line) const {
  return WithSource(fmt::format("{}:{}", file, line));
}

bool LogAdapter::Writes() const {
  if (source_.empty()) return false;
  if (level_ == Level::kPanic || level_ == Level::kFatal) return false;
  return logger_.Enabled(level_);
}

void LogAdapter::Write(std::string text) const {
  logger_.WithField("adapter", "mqtt")
      .WithField("mqttSource", source_)
      .Log(level_, std::move(text), std::source_location::current());
}

}  // namespace oska::log
