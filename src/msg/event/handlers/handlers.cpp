#include "msg/event/handlers/handlers.h"

#include <array>

#include "msg/event/event.h"
#include "msg/event/monitor/monitor.h"
#include "msg/event/patchremind/patchremind.h"
#include "msg/event/script/script.h"
#include "msg/event/spupgrade/spupgrade.h"

namespace oska::event::handlers {
namespace {

constexpr std::array kHandlers = {
    HandlerEntry{SCRIPT, &script::New},
    HandlerEntry{PATCHREMIND, &patchremind::New},
    HandlerEntry{SPUPGRADE, &spupgrade::New, /*bare=*/true},
    HandlerEntry{MONITORSCRIPT, &monitor::New},
};

}  // namespace

std::span<const HandlerEntry> HandlerFactories() { return kHandlers; }

std::shared_ptr<IEventHandler> MakeHandler(const HandlerEntry& entry, types::IEventPool* pool,
                                           const log::Logger& base, std::int64_t pool_cap) {
  if (entry.bare) return entry.make(nullptr, base);
  return entry.make(pool, HandlerLogger(base, entry.code, pool_cap));
}

}  // namespace oska::event::handlers
