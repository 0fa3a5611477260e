/*
 * Builds failure answers, logging each text once at error level; the Error form falls back to
 * kCodeFailed when the error carries code 0.
 */
#include "msg/event/answer.h"

#include <utility>

namespace oska::event {

Answer Failure(const log::Logger& log, std::int64_t code, std::string content, types::Json data) {
  log.Error(content);
  return Answer{code, std::move(content), std::move(data)};
}

Answer Failure(const log::Logger& log, const base::Error& error, types::Json data) {
  return Failure(log, error.code() != 0 ? error.code() : kCodeFailed, error.text(),
                 std::move(data));
}

}  // namespace oska::event
