// A Result for a task answered outside any handler (the dispatcher's refusal of a task its policy
// does not allow): the JSON of a Result with a code, content and data, the agent's UUID from the
// configuration, and the message ID and type of the task. Handlers answer through their base.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "types/message.h"
#include "types/pool.h"

namespace oska::event::tools {

// `pool` may be null (the UUID is then empty), as may `data` (no data).
std::string EncodeResult(const types::IEventPool* pool, const types::MessageExtend& record,
                         std::int64_t type, std::int64_t code, std::string content,
                         types::Json data = nullptr);

}  // namespace oska::event::tools
