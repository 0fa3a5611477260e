// Intake: every record from the message channel (fresh from the broker or reloaded from the
// store) is checked here against what is already known of its message, counted as a repeat
// when it is one, and then acted on by its state: a task to run is acknowledged, persisted and
// queued; a task whose result is stored goes back to result delivery.

#include <chrono>
#include <string>
#include <utility>

#include "msg/event/event.h"
#include "msg/pool/distribute.h"
#include "utils/envelope.h"

namespace oska::pool {
namespace {

// A message is run (or its result sent) at most this many times in all. Fixed: the
// configuration's retry setting does not change it.
constexpr int kRetryLimit = 3;
// The acknowledgement of a task must not hold a consumer for the life of a broken connection;
// a task that cannot be acknowledged in time is parked and taken up again later.
constexpr auto kAckTimeout = std::chrono::seconds(10);

std::string EventNameOf(std::int64_t type) {
  auto name = event::GetEventName(type);
  return name ? std::string(*name) : std::to_string(type);
}

}  // namespace

void Distribute::handleStatus(const base::ContextPtr& ctx, types::MessageExtend record) {
  if (!event::IsSupportedType(record.MsgType)) {
    processUnsupportedMsgType(record);
    return;
  }
  if (record.Ack == "1") {
    processAckSuccess(record);
    return;
  }
  if (dropReplayedTask(record)) {
    audit(log::audit::Dropped(record.MsgKey, EventNameOf(record.MsgType), log::kDropReplay));
    return;
  }
  std::string_view why;
  auto [stop, current] = checkDuplicateMsg(record, &why);
  if (stop) {
    audit(log::audit::Dropped(current.MsgKey, EventNameOf(current.MsgType), why));
    return;
  }

  const auto log = agentLog_.WithField("messageId", current.MsgKey);
  switch (current.State) {
    case types::MSG_INIT:
      log.Debug("handler MSG_INIT  msg");
      updateState(ctx, std::move(current));
      break;
    case types::MSG_RUNNING_FAIL:
      log.Debug("handler MSG_RUNNING_FAIL  msg");
      updateState(ctx, std::move(current));
      break;
    case types::MSG_SENDING_RESULT_OK:
    case types::MSG_SENDING_RESULT_FAILED: {
      log.Debug(current.State == types::MSG_SENDING_RESULT_OK
                    ? "handler MSG_SENDING_RESULT_OK  msg"
                    : "handler MSG_SENDING_RESULT_FAILED  msg");
      // The record stays in the store with its state; a failed hand-over (shutdown) leaves it
      // there for the next start.
      if (auto s = respMsgChan_->Send(ctx, std::move(current)); !s.ok()) {
        log.Warnf("result not handed to delivery: {}", s.error());
      }
      break;
    }
    default:
      log.Debug("handler unsupported  msg");
      break;
  }
}

void Distribute::processUnsupportedMsgType(const types::MessageExtend& record) {
  storeService_->Delete(record.MsgType, record.MsgKey);
  agentLog_.WithField("messageId", record.MsgKey)
      .Warnf("unsupported msg type : {}, msg info: {}", record.MsgType, record);
}

std::pair<bool, types::MessageExtend> Distribute::checkDuplicateMsg(
    const types::MessageExtend& record, std::string_view* why) {
  base::MutexLock lock(mu_);
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  if (auto cached = storeService_->Get(record.MsgType, record.MsgKey)) {
    // A task taken in and not yet finished (reserved below, or being acknowledged, queued or
    // run): a second copy that slipped past the callback's check must not run it twice.
    if (cached->State == types::MSG_INIT || cached->State == types::MSG_RUNNING_FAIL) {
      log.Debug("[REVIVE MQ] 消息已存在缓存中!");
      if (why != nullptr) *why = log::kDropDuplicate;
      return {true, std::move(*cached)};
    }
    return retry(std::move(*cached), kRetryLimit, why);
  }
  log.Debug("running cache not found msg");
  auto stored = storeService_->LoadMsgFromDB(record.MsgType, record.MsgKey);
  if (!stored.ok()) {
    log.Warnf("db not found,reason: {}", stored.error());
    // Reserved while still under the lock: the acknowledgement that follows may take seconds,
    // and a redelivery in that time must find the task in flight. Every way out of updateState
    // either keeps the entry (queued) or drops it (parked).
    storeService_->Cache().SetNoExpiration(store::EventKey(record.MsgKey), record);
    return {false, record};
  }
  log.Debug("found msg from db");
  return retry(std::move(*stored), kRetryLimit, why);
}

std::pair<bool, types::MessageExtend> Distribute::retry(types::MessageExtend record, int limit,
                                                        std::string_view* why) {
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  // A task that has not produced a result counts its runs, not its encounters: each run adds
  // one as it starts (countRun). A task that waited in the queue through restarts and server
  // resends has not been tried, and removing it would lose it without a word to the server.
  // Results count every encounter, each of which delivers them once more.
  const bool unfinished =
      record.State == types::MSG_INIT || record.State == types::MSG_RUNNING_FAIL;
  const std::int64_t count = unfinished ? record.RetryCount : ++record.RetryCount;
  if (unfinished && count < limit) {
    log.Debugf("[RETRY] {}={}: 类型={}, 状态={}", "runs so far", count, EventNameOf(record.MsgType),
               record.State);
    return {false, std::move(record)};
  }
  if (count < limit) {
    // The record was read from the store a moment ago; the last acknowledgement of an earlier
    // delivery may have removed it since. Counting the repeat must not bring it back.
    auto kept = storeService_->SetNoExpirationIfPresent(record.MsgType, record.MsgKey, record);
    if (!kept.ok()) {
      log.Errorf("{}", kept.error());
    } else if (!*kept) {
      log.Debug("[RETRY] record removed meanwhile, nothing left to repeat");
      return {true, std::move(record)};
    }
    log.Debugf("[RETRY] {}={}: 类型={}, 状态={}", "retry count", count, EventNameOf(record.MsgType),
               record.State);
    return {false, std::move(record)};
  }
  storeService_->Delete(record.MsgType, record.MsgKey);
  if (auto s = storeService_->BatchDeleteByPrefix(store::MemberPrefix(record.MsgKey)); !s.ok()) {
    log.Errorf("{}", s.error());
  }
  log.Debugf("[RETRY] {}={}: 类型={}, 状态={}", "remove!! retry count exceed max  count", count,
             EventNameOf(record.MsgType), record.State);
  if (why != nullptr) *why = log::kDropRepeatLimit;
  return {true, std::move(record)};
}

void Distribute::updateState(const base::ContextPtr& ctx, types::MessageExtend record) {
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  if (record.State == types::MSG_RUNNING_FAIL) record.State = types::MSG_INIT;
  if (record.MsgType == event::REGISTER) record.Priority = event::GetPriority(record.MsgType);

  const auto& config = options_.AgentConfig;
  const std::uint8_t qos = config && config->Mqtt ? config->Mqtt->PubQos : 0;
  const bool retain = config && config->Mqtt && config->Mqtt->Retain;
  const std::string uuid = config && config->Base ? config->Base->UUID : std::string();
  const auto ack =
      ToPublication(utils::BuildTaskAck(GetReturnTopic(), qos, retain, record.MsgKey, uuid));
  auto [ack_ctx, cancel_ack] = base::Context::WithTimeout(ctx, kAckTimeout);
  const base::Status acked = publishMessage(ack_ctx, ack);
  cancel_ack();
  if (!acked.ok()) {
    parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
    log.Errorf("task acknowledgement not sent, the task waits for the next pass: {}",
               acked.error());
    return;
  }

  if (auto s = storeService_->SetNoExpiration(record.MsgType, record.MsgKey, record); !s.ok()) {
    storeService_->DeleteRunCache(record);
    log.Errorf("processInitMsgState db update fail err:{}", s.error());
    return;
  }
  rememberTakenOn(record);
  if (waitTaskChan_->TrySend(record).ok()) {
    log.Debug("success entry waitTaskChan msg");
    return;
  }
  log.Warn("waitTaskChan is full, store this msg to db ");
  parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
}

}  // namespace oska::pool
