// The list of every handler type: the one place a new handler is added.
//
// Constant data; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "log/logger.h"
#include "msg/event/handler.h"

namespace oska::event::handlers {

using Factory = std::shared_ptr<IEventHandler> (*)(types::IEventPool* pool,
                                                   const log::Logger& agent_log);

struct HandlerEntry {
  std::int64_t code;
  Factory make;
  // Made without the dispatcher and without the eventType and poolCap fields: the type never
  // runs, so it needs neither.
  bool bare = false;
};

// Every type that has a handler, in code order.
std::span<const HandlerEntry> HandlerFactories();

// Makes the handler of `entry` as the registry does: Pool = `pool`, AgentLog = `base` with the
// type's eventType and `pool_cap` as poolCap (a bare entry gets no pool and `base` as it is).
std::shared_ptr<IEventHandler> MakeHandler(const HandlerEntry& entry, types::IEventPool* pool,
                                           const log::Logger& base, std::int64_t pool_cap);

}  // namespace oska::event::handlers
