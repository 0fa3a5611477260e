// What a handler answers the server: a code, a text and the type's own data. The codes that
// more than one handler answers are named here once.
//
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "types/message.h"

namespace oska::event {

inline constexpr std::int64_t kCodeOK = 0;
// A task that failed for a reason its type has no code of its own for.
inline constexpr std::int64_t kCodeFailed = 20001;
// A command of the task ran out of its time.
inline constexpr std::int64_t kCodeTimeout = 20002;

struct Answer {
  std::int64_t code = kCodeOK;
  std::string content;
  types::Json data;  // null: the answer has no data
  // The work ran to its end although the agent began to stop meanwhile (a package transaction
  // is never cut short), so even a failure reports what happened on the host and is sent.
  bool outlived_stop = false;
};

// The failure `content` with `code`, logged once at error level on `log`.
Answer Failure(const log::Logger& log, std::int64_t code, std::string content,
               types::Json data = nullptr);
// The failure `error` describes: its code (20001 when it carries none) and its text.
Answer Failure(const log::Logger& log, const base::Error& error, types::Json data = nullptr);

}  // namespace oska::event
