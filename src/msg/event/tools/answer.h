// The answer every handler returns: the JSON of a Result with the handler's code, content and
// data, the agent's UUID from the configuration, and the message ID and type of the task.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "types/message.h"
#include "types/pool.h"

namespace oska::event::tools {

// `pool` may be null (the UUID is then empty), as may `data` (no data).
std::string EncodeResult(const types::IEventPool* pool, const types::MessageExtend& record,
                         std::int64_t type, std::int64_t code, std::string content,
                         types::Json data = nullptr);

// The answer reporting `error`: its code (20001 when it carries none) and its text.
std::string EncodeError(const types::IEventPool* pool, const types::MessageExtend& record,
                        std::int64_t type, const base::Error& error);

}  // namespace oska::event::tools
