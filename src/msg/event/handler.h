// The contract between the dispatcher and the handler of one message type, and the rules by
// which a message may start.
//
// The dispatcher asks a handler, through Executor, for the work of one message and whether it
// may start now; it then runs the work on a worker of its pool. Executor only reads: it is
// called before the message runs and again when its result is delivered.
//
// Handlers are made once, when the registry is built, shared (std::shared_ptr) by the registry
// and by the work closures they hand out, and used from several threads at once; a handler keeps
// no per-message state. A handler does not own its Pool: the dispatcher outlives its registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "types/message.h"
#include "types/pool.h"
#include "utils/cache_stat.h"

namespace oska::event {

class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  virtual types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                                       const types::MessageExtend& record) = 0;
};

// True when no message of this type runs: its count is 0, or it has no statistics entry.
bool IsRunning(const utils::CacheStatMap& stats, std::int64_t type);

// True when a message of `type` must wait because of what else runs. Types outside the table
// always wait: they have no handler and must never start.
bool HasConflictEvent(const utils::CacheStatMap& stats, std::int64_t type);

// One statistics entry per supported type, named after it.
utils::CacheStatMap NewCacheStatMap();

// The logger a handler of `type` writes with: eventType and poolCap on every line.
log::Logger HandlerLogger(const log::Logger& base, std::int64_t type, std::int64_t pool_cap);

// The first line of every handler's work (debug), with the request publication as field.
void LogHandlerStart(const log::Logger& agent_log, const types::MessageExtend& record);

// The common part of every handler: Executor from the shared rules, the work bound to the
// handler. A handler type derives from it and writes handlerEvent; it overrides
// hasConflictEvent only when its rule is not the table's.
class EventHandler : public IEventHandler, public std::enable_shared_from_this<EventHandler> {
 public:
  types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                               const types::MessageExtend& record) override;

  std::int64_t type() const { return type_; }
  types::IEventPool* pool() const { return Pool; }
  const log::Logger& agent_log() const { return AgentLog; }

 protected:
  EventHandler(std::int64_t type, types::IEventPool* pool, log::Logger agent_log)
      : Pool(pool), AgentLog(std::move(agent_log)), type_(type) {}

  // The message's work; may block as long as it needs. Failures of the work itself belong in
  // the Result it returns; an error or empty bytes mark the message failed without an answer.
  virtual base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                                 const types::MessageExtend& record) = 0;
  virtual bool hasConflictEvent(const utils::CacheStatMap& stats) const {
    return HasConflictEvent(stats, type_);
  }

  types::IEventPool* const Pool;  // not owned; may be null
  const log::Logger AgentLog;

 private:
  const std::int64_t type_;
};

}  // namespace oska::event
