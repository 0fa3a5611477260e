/*
 * Fills a Result from the given code, content, data and type plus the record's message key, takes
 * the UUID from the pool's configuration when there is one, and marshals it.
 */
#include "msg/event/tools/answer.h"

#include <utility>

namespace oska::event::tools {

std::string EncodeResult(const types::IEventPool* pool, const types::MessageExtend& record,
                         std::int64_t type, std::int64_t code, std::string content,
                         types::Json data) {
  types::Result result;
  result.Code = code;
  result.Content = std::move(content);
  result.Data = std::move(data);
  // Without a pool, a configuration or its base section, the UUID keeps its default.
  if (pool != nullptr) {
    const auto& cfg = pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) result.UUID = cfg->Base->UUID;
  }
  result.MsgId = record.MsgKey;
  result.Type = type;
  return types::Marshal(result);
}

}  // namespace oska::event::tools
