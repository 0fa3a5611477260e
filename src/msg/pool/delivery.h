// The delivery stage: publishes the stored shards of a task's result and records the outcome in
// the task's state (2 when every shard went out, 3 otherwise).
//
// Delivery always reads the shards back from the store, so a fresh result and one taken up
// again by the retry ticker are sent the same way. Each delivery runs on a worker of the pool,
// with up to four publishers of its own and one deadline for all its shards.
//
// Thread-safety: every operation may be called from any thread; the stage keeps no state of its
// own between deliveries (what the server acknowledges meanwhile is the acknowledgement stage's).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "log/audit.h"
#include "log/logger.h"
#include "msg/pool/acknowledgement.h"
#include "msg/pool/events.h"
#include "store/service.h"
#include "types/message.h"

namespace oska::pool {

class Delivery {
 public:
  struct Wiring {
    std::shared_ptr<store::Service> store;
    Acknowledgement* acknowledgement = nullptr;
    EventStream* events = nullptr;
    std::shared_ptr<log::AuditSink> audit;
    // Runs one delivery on the worker pool; the pool's refusal when it cannot.
    std::function<base::Status(std::function<void()> job)> submit;
    // Publishes one shard's publication for message `msg_id` through the broker session.
    std::function<base::Status(const base::ContextPtr& ctx, const std::string& msg_id,
                               const types::Publish& publication)>
        publish;
    log::Logger log;
  };

  explicit Delivery(Wiring wiring) : w_(std::move(wiring)) {}

  // Submits one delivery of `record`'s stored result, each shard sent with `fn` (the default
  // publication when empty). When the pool refuses, the record is parked in state 3 for the
  // next pass.
  base::Status Submit(types::ResponseFunc fn, const types::MessageExtend& record);
  // One delivery, on the calling thread.
  void Deliver(const types::ResponseFunc& fn, types::MessageExtend record);
  // The default sending of one shard.
  base::Status PublishShard(const base::ContextPtr& ctx, const types::MessageExtend& shard);

 private:
  // Leaves the record in the store in state 3 (while it is still there) and out of the running
  // cache.
  void park(types::MessageExtend record);

  const Wiring w_;
};

}  // namespace oska::pool
