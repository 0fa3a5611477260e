// The acknowledgement stage: the server's acknowledgement of one result shard removes that shard
// (and, with the last one, the task's record), and the audit trail's line for it is written in
// the order things happened even when the server answers before delivery has recorded its own
// line.
//
// Thread-safety: every operation may be called from any thread (the acknowledgement worker, a
// consumer, the publishers of a delivery). mu_ guards only the list of deliveries in progress;
// it is never held across a store operation.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "log/audit.h"
#include "log/logger.h"
#include "msg/pool/events.h"
#include "store/service.h"
#include "types/message.h"

namespace oska::pool {

class Acknowledgement {
 public:
  Acknowledgement(std::shared_ptr<store::Service> store, EventStream& events,
                  std::shared_ptr<log::AuditSink> audit, log::Logger log)
      : store_(std::move(store)), events_(events), audit_(std::move(audit)), log_(std::move(log)) {}

  // Applies the server's acknowledgement of shard "seq" (a user property of `record`'s request)
  // of the message `record.MsgKey`.
  void Apply(const types::MessageExtend& record);

  // Brackets one delivery of a message's result. DeliveryEnded says whether the server
  // acknowledged the last shard meanwhile; the trail's line for that then follows the
  // delivery's own, and the caller writes it.
  void DeliveryStarted(const std::string& msg_id);
  bool DeliveryEnded(const std::string& msg_id);

 private:
  const std::shared_ptr<store::Service> store_;
  EventStream& events_;
  const std::shared_ptr<log::AuditSink> audit_;
  const log::Logger log_;
  base::Mutex mu_;
  // Messages whose result is being published, each with whether the server acknowledged its
  // last shard meanwhile.
  std::map<std::string, bool> delivering_ GUARDED_BY(mu_);
};

}  // namespace oska::pool
