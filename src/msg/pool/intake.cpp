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

// The acknowledgement of a task must not hold a consumer for the life of a broken connection;
// a task that cannot be acknowledged in time is parked and taken up again later.
constexpr auto kAckTimeout = std::chrono::seconds(10);

// The verdict of a pass that leaves a stored result where it is without dropping anything: the
// session is down, or the agent has sent it as often as it does on its own.
constexpr std::string_view kLeftStored = "left stored";

bool IsResult(std::int64_t state) {
  return state == types::MSG_SENDING_RESULT_OK || state == types::MSG_SENDING_RESULT_FAILED;
}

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
    acknowledgement_->Apply(record);
    return;
  }
  if (dropReplayedTask(record)) {
    audit(log::audit::Dropped(record.MsgKey, EventNameOf(record.MsgType), log::kDropReplay));
    events_.Emit(Stage::kDropped, record.MsgKey);
    return;
  }
  std::string_view why;
  auto [stop, current] = checkDuplicateMsg(record, &why);
  if (stop) {
    if (why != kLeftStored) {
      audit(log::audit::Dropped(current.MsgKey, EventNameOf(current.MsgType), why));
    }
    events_.Emit(Stage::kDropped, current.MsgKey);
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
    // run), or a result being delivered right now: a second copy that slipped past the
    // callback's check must not run it twice, nor send the result twice at once.
    log.Debug(kInCacheText);
    if (why != nullptr) *why = log::kDropDuplicate;
    return {true, std::move(*cached)};
  }
  log.Debug("running cache not found msg");
  auto stored = storeService_->LoadMsgFromDB(record.MsgType, record.MsgKey);
  if (!stored.ok()) {
    log.Warnf("db not found,reason: {}", stored.error());
    // Reserved while still under the lock: the acknowledgement that follows may take seconds,
    // and a redelivery in that time must find the task in flight. Every way out of updateState
    // either keeps the entry (queued) or drops it (parked).
    storeService_->Cache().SetNoExpiration(store::EventKey(record.MsgKey), record);
    events_.Emit(Stage::kReserved, record.MsgKey);
    return {false, record};
  }
  log.Debug("found msg from db");
  // A publication decoded just now is the server's asking (in state 0); a record fed back by
  // the retry pass carries its stored state.
  const bool asked = record.State == types::MSG_INIT && IsResult(stored->State);
  auto verdict = retry(std::move(*stored), kRetryLimit, asked, why);
  if (!verdict.first && !IsResult(verdict.second.State)) {
    // Reserved here like a new task, for the same reason: until the record is queued, a resend
    // or the next pass must find it in flight.
    storeService_->Cache().SetNoExpiration(store::EventKey(record.MsgKey), verdict.second);
    events_.Emit(Stage::kReserved, record.MsgKey);
  }
  return verdict;
}

bool Distribute::sessionDown() const {
  if (!client_) return false;
  auto link = client_->Link();
  return link && link->state != "connected";
}

std::pair<bool, types::MessageExtend> Distribute::retry(types::MessageExtend record, int limit,
                                                        bool asked, std::string_view* why) {
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  // A task that has not produced a result counts its runs, not its encounters: each run adds
  // one as it starts (countRun). A task that waited in the queue through restarts and server
  // resends has not been tried, and removing it would lose it without a word to the server.
  const bool unfinished = !IsResult(record.State);
  if (unfinished && record.RetryCount < limit) {
    log.Debugf("[RETRY] {}={}: 类型={}, 状态={}", "runs so far", record.RetryCount,
               EventNameOf(record.MsgType), record.State);
    return {false, std::move(record)};
  }
  if (!unfinished && asked) {
    // The server asks for a result it has not acknowledged: it gets it again, whatever the
    // agent's own count, and the asking counts neither as a run nor as one of those sendings.
    // Reserved (in the cache) only while the record is still stored.
    auto kept = storeService_->SetNoExpirationIfPresent(record.MsgType, record.MsgKey, record);
    if (kept.ok() && *kept) return {false, std::move(record)};
    if (!kept.ok()) log.Errorf("{}", kept.error());
    return {true, std::move(record)};
  }
  if (!unfinished) {
    if (sessionDown()) {
      // Sending now would fail: the pass does not count, and the result waits for the session
      // however long the outage.
      log.Debug("[RETRY] session down, the result waits for the connection");
      if (why != nullptr) *why = kLeftStored;
      return {true, std::move(record)};
    }
    if (record.RetryCount >= limit) {
      // The agent has sent it as often as it does on its own; it stays for the server to ask
      // for until its ID leaves the window of completed IDs.
      if (storeService_->Completed().Contains(record.MsgKey)) {
        if (why != nullptr) *why = kLeftStored;
        return {true, std::move(record)};
      }
      return removeTask(std::move(record), why);
    }
  }
  const std::int64_t count = unfinished ? record.RetryCount : ++record.RetryCount;
  if (!unfinished && count >= limit) {
    // The last of the agent's own sendings has been made: the count is kept so that the passes
    // leave the result alone from now on.
    auto kept = storeService_->SetNoExpirationIfPresent(record.MsgType, record.MsgKey, record);
    storeService_->DeleteRunCache(record);
    if (!kept.ok()) log.Errorf("{}", kept.error());
    log.Infof("{}: {}", kResultKeptText, count);
    if (why != nullptr) *why = kLeftStored;
    return {true, std::move(record)};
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
  return removeTask(std::move(record), why);
}

std::pair<bool, types::MessageExtend> Distribute::removeTask(types::MessageExtend record,
                                                             std::string_view* why) {
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  if (why != nullptr) *why = log::kDropRepeatLimit;
  // Shards first: a process that dies between the two steps leaves the task, which the next
  // pass removes again, never shards that no pass visits.
  if (auto s = storeService_->DeleteMembers(record.MsgKey); !s.ok()) {
    log.Errorf("{}", s.error());
    storeService_->DeleteRunCache(record);
    return {true, std::move(record)};
  }
  storeService_->Delete(record.MsgType, record.MsgKey);
  log.Debugf("[RETRY] {}={}: 类型={}, 状态={}", kRepeatLimitText, record.RetryCount,
             EventNameOf(record.MsgType), record.State);
  events_.Emit(Stage::kRemoved, record.MsgKey);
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
  // Persisted before it is acknowledged: once the server has the acknowledgement the task is the
  // agent's to run, also across a kill right after it.
  if (auto s = storeService_->SetNoExpiration(record.MsgType, record.MsgKey, record); !s.ok()) {
    storeService_->DeleteRunCache(record);
    log.Errorf("processInitMsgState db update fail err:{}", s.error());
    return;
  }
  events_.Emit(Stage::kStored, record.MsgKey);

  const auto ack =
      ToPublication(utils::BuildTaskAck(GetReturnTopic(), qos, retain, record.MsgKey, uuid));
  auto [ack_ctx, cancel_ack] = base::Context::WithTimeout(ctx, kAckTimeout);
  const base::Status acked = publishMessage(ack_ctx, ack);
  cancel_ack();
  if (!acked.ok()) {
    // A lost connection costs nothing: the task waits for the session. A broker that refuses
    // the acknowledgement over a live session would refuse it on every pass; each such failure
    // counts as a try, so that the repeat limit ends it.
    if (!sessionDown()) ++record.RetryCount;
    parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
    log.Errorf("task acknowledgement not sent, the task waits for the next pass: {}",
               acked.error());
    return;
  }
  events_.Emit(Stage::kAcknowledged, record.MsgKey);
  rememberTakenOn(record);
  if (waitTaskChan_->TrySend(record).ok()) {
    log.Debug("success entry waitTaskChan msg");
    return;
  }
  log.Warn("waitTaskChan is full, store this msg to db ");
  parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
}

}  // namespace oska::pool
