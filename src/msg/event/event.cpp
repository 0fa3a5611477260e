/*
 * Derives names, support and queue priority of message types from a linear search of kEventNames.
 */
#include "msg/event/event.h"

#include <algorithm>

namespace oska::event {

std::optional<std::string_view> GetEventName(std::int64_t code) {
  auto it = std::find_if(kEventNames.begin(), kEventNames.end(),
                         [code](const EventName& e) { return e.code == code; });
  if (it == kEventNames.end()) return std::nullopt;
  return it->name;
}

std::string EventNameOrCode(std::int64_t code) {
  auto name = GetEventName(code);
  return name ? std::string(*name) : std::to_string(code);
}

bool IsSupportedType(std::int64_t code) { return GetEventName(code).has_value(); }

// Only REGISTER is raised; every other code, supported or not, gets 0.
std::int64_t GetPriority(std::int64_t code) { return code == REGISTER ? kRegisterPriority : 0; }

}  // namespace oska::event
