// Replays: the payload carries no time stamp, counter or signature of its own, so a captured
// task publication stays valid for ever. The duplicate check knows a message only while its
// record is in the store; the set of IDs taken on covers the time after that.

#include "msg/pool/distribute.h"

namespace oska::pool {

bool Distribute::dropReplayedTask(const types::MessageExtend& record) {
  if (!storeService_->Completed().Contains(record.MsgKey)) return false;
  {
    // The same lock as the duplicate check: a record that is being taken on right now is seen
    // either before its ID is remembered or after its record is stored.
    base::MutexLock lock(mu_);
    if (storeService_->Get(record.MsgType, record.MsgKey)) return false;
    // A record still in the store goes the ordinary way (redelivery, reload). When the store
    // cannot be read the task is not run either: if it is still pending, a later pass finds it.
    if (storeService_->LoadMsgFromDB(record.MsgType, record.MsgKey).ok()) return false;
  }
  agentLog_.WithField("messageId", record.MsgKey)
      .Warnf("replayed task dropped: message {} of type {} was taken on before", record.MsgKey,
             record.MsgType);
  return true;
}

void Distribute::rememberTakenOn(const types::MessageExtend& record) {
  if (auto s = storeService_->Completed().Add(record.MsgKey); !s.ok()) {
    agentLog_.WithField("messageId", record.MsgKey)
        .Errorf("task not remembered as taken on: {}", s.error());
  }
}

}  // namespace oska::pool
