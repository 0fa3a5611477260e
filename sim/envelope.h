// The server's side of a task publication: the envelope plaintext and the message types.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oska::sim {

// "LLLLLLLLTTTTbody": the body length in Unicode code points as eight decimal digits, the type as
// four, then the body. Refuses a body that is not UTF-8 or too long for eight digits, and a type
// outside 0..9999.
base::Result<std::string> BuildEnvelope(int type, std::string_view body);

// A message type given as its code ("6") or its upper-case name ("SCRIPT").
base::Result<int> ParseMessageType(std::string_view text);

// Makes sure `body` is a JSON object whose messageId is a string, adding `fallback_id` when the
// key is absent. Returns the body as it will be sent and its message ID.
struct TaskBody {
  std::string body;
  std::string message_id;
};
base::Result<TaskBody> PrepareBody(std::string_view body, const std::string& fallback_id);

// A fresh message ID: 32 lower-case hex digits from the system's random source.
std::string NewMessageId();

}  // namespace oska::sim
