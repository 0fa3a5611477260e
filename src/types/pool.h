// The two views of the dispatcher that the rest of the agent is given: IEventPool for message
// handlers, IPool for start-up and the periodic tasks. The dispatcher implements both and
// outlives every holder of either view; holders keep a plain pointer or reference and never own
// it. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "config/options.h"
#include "types/message.h"

namespace oska::types {

// The dispatcher's error channel. One channel serves both ends: handlers send on it, start-up
// receives from it.
using ErrorChannelPtr = std::shared_ptr<base::Channel<base::Error>>;

class IEventPool {
 public:
  virtual ~IEventPool() = default;

  // Deletes every store record whose key starts with `prefix`.
  virtual base::Status BatchDeleteByPrefix(const std::string& prefix) = 0;
  // Writes each record under its MemberKey in one store transaction: all or none.
  virtual base::Status BatchSaveMembers(const std::vector<MessageExtend>& members) = 0;
  // Drops the task record of `msg_id` from the running cache and the store.
  virtual void Delete(std::int64_t msg_type, const std::string& msg_id) = 0;
  // The configuration path and the loaded configuration, shared for the life of the run.
  virtual const config::AgentOptions& GetAgentOptions() const = 0;
  // The worker pool's capacity; runs one pass of the pool monitor.
  virtual std::int64_t GetPoolCap() = 0;
  virtual bool IsClosedErrChan() const = 0;
  // Sends `publication` to the server in the result form, as the answer to `msg_id`.
  virtual base::Status Publish(const base::ContextPtr& ctx, const std::string& msg_id,
                               const types::Publish& publication) = 0;
  // The sending end of the error channel.
  virtual ErrorChannelPtr WriteErrChan() = 0;
};

class IPool {
 public:
  virtual ~IPool() = default;

  // Message IDs of all running tasks.
  virtual std::vector<std::string> GetRunningMsgIDs() = 0;
  // As IEventPool::Publish.
  virtual base::Status Publish(const base::ContextPtr& ctx, const std::string& msg_id,
                               const types::Publish& publication) = 0;
  // The receiving end of the error channel.
  virtual ErrorChannelPtr ReadErrChan() = 0;
  // Starts `consumers` consumers with the queue loop, the reload of stored work and the retry
  // ticker, all ending when `ctx` does; problems are logged, not returned.
  virtual void RegisterConsumerMust(const base::ContextPtr& ctx, int consumers) = 0;
  // Builds the handler registry and the per-type statistics.
  virtual void RegisterEventMust() = 0;
  // Registers the inbound callback on the agent's topic.
  virtual void RegisterRouterMust(const base::ContextPtr& ctx) = 0;
  // Stops everything, once: channels, worker pool, broker session, store.
  virtual void Release(const base::ContextPtr& ctx) = 0;
  virtual void UnregisterHandler(const base::ContextPtr& ctx) = 0;
};

}  // namespace oska::types
