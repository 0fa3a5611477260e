// The acknowledgement stage: shards the server has confirmed leave the store.

#include "msg/pool/acknowledgement.h"

namespace oska::pool {

void Acknowledgement::Apply(const types::MessageExtend& record) {
  const auto log = log_.WithField("messageId", record.MsgKey);
  log.Debug("[REVIVE ACK] exec start!");
  // With no request or no properties, seq is the empty string.
  const std::string seq = record.Request && record.Request->Properties
                              ? record.Request->Properties->User.Get("seq")
                              : std::string();
  // True means this was the message's last shard, so the task counts as removed below.
  const bool last = store_->DeleteMember(record.MsgType, record.MsgKey, seq);
  if (last) {
    bool waits = false;
    {
      base::MutexLock lock(mu_);
      auto it = delivering_.find(record.MsgKey);
      // During a delivery the flag is set instead of writing the audit line, and DeliveryEnded
      // hands that line to the caller to write after the delivery's own. The audit write happens
      // after mu_ is released.
      if (it != delivering_.end()) waits = it->second = true;
    }
    if (!waits) audit_->Record(log::audit::Acknowledged(record.MsgKey));
  }
  log.Debug("[REVIVE ACK] exec complete!");
  events_.Emit(Stage::kShardAcknowledged, record.MsgKey);
  if (last) events_.Emit(Stage::kRemoved, record.MsgKey);
}

void Acknowledgement::DeliveryStarted(const std::string& msg_id) {
  base::MutexLock lock(mu_);
  // try_emplace leaves an existing entry's flag alone, so a repeated start does not erase an
  // acknowledgement already seen.
  delivering_.try_emplace(msg_id, false);
}

bool Acknowledgement::DeliveryEnded(const std::string& msg_id) {
  base::MutexLock lock(mu_);
  auto it = delivering_.find(msg_id);
  // An id that never started, or has already ended, reports no acknowledgement.
  if (it == delivering_.end()) return false;
  const bool acknowledged = it->second;
  delivering_.erase(it);
  return acknowledged;
}

}  // namespace oska::pool
