// Consumers, the queue loop and task execution: how a record moves from the wait channel
// through the priority queue onto a worker, and how the worker's result is sharded, stored and
// handed to result delivery.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/guard.h"
#include "base/timer.h"
#include "msg/event/event.h"
#include "msg/event/tools/answer.h"
#include "msg/pool/distribute.h"
#include "msg/pool/limits.h"
#include "msg/pool/liveness.h"
#include "msg/pool/shading.h"

namespace oska::pool {
namespace {

constexpr auto kQueuePace = std::chrono::milliseconds(500);
constexpr auto kMonitorInterval = std::chrono::seconds(10);

// Marks a loop ended however it leaves, a panic included.
class LoopEndOnExit {
 public:
  LoopEndOnExit(LoopLiveness& liveness, std::size_t slot) : liveness_(liveness), slot_(slot) {}
  ~LoopEndOnExit() { liveness_.Ended(slot_); }
  LoopEndOnExit(const LoopEndOnExit&) = delete;
  LoopEndOnExit& operator=(const LoopEndOnExit&) = delete;

 private:
  LoopLiveness& liveness_;
  std::size_t slot_;
};

// The top-level "code" of a handler's answer, read without building the whole document: an
// answer can hold megabytes of package lists.
std::optional<std::int64_t> ResultCode(std::string_view result) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    int depth = 0;
    bool at_code = false;
    std::optional<std::int64_t> code;
    // Stops the parse (returns false) once the code is known or cannot come any more.
    bool value(std::optional<std::int64_t> v) {
      if (at_code) {
        code = v;
        return false;
      }
      return true;
    }
    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override {
      return value(static_cast<std::int64_t>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
    bool string(string_t&) override { return value(std::nullopt); }
    bool binary(binary_t&) override { return value(std::nullopt); }
    bool start_object(std::size_t) override {
      if (at_code) return false;
      ++depth;
      return true;
    }
    bool end_object() override { return --depth > 0; }
    bool start_array(std::size_t) override { return !at_code && depth > 0; }
    bool end_array() override { return true; }
    bool key(string_t& k) override {
      at_code = depth == 1 && k == "code";
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } sax;
  // Only the nested values of the top-level object are walked (without being kept), up to the
  // code.
  (void)nlohmann::json::sax_parse(result, &sax);
  return sax.code;
}

std::chrono::milliseconds Since(base::WallTime start, base::WallTime now) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
}

std::shared_ptr<utils::CacheStat> StatOf(const utils::CacheStatMap& stats, std::int64_t type) {
  auto it = stats.find(type);
  return it == stats.end() ? nullptr : it->second;
}

}  // namespace

void Distribute::distributeTask(const base::ContextPtr& ctx, int consumers) {
  for (int i = 0; i < consumers; ++i) {
    const std::size_t slot = liveness_.Add(fmt::format("consumer {}", i));
    wg_.Add(1);
    threads_.emplace_back([this, i, slot, ctx] { startConsumer(i, slot, ctx); });
  }
  const std::size_t queue_slot = liveness_.Add("queue loop");
  wg_.Add(1);
  threads_.emplace_back([this, queue_slot, ctx] { startLoopQueue(queue_slot, ctx); });

  agentLog_.Debug("start monitor!");
  // The monitor is not in the wait group: Release waits for the tasks that move records, and
  // joins this thread afterwards with the others.
  threads_.emplace_back([this, ctx] {
    Guarded("monitor", [&] {
      base::RunPeriodically(clock_, ctx, {.interval = kMonitorInterval, .name = "monitor"},
                            [this] { monitorPass(); });
    });
  });
}

void Distribute::monitorPass() {
  if (pool_) (void)GetPoolCap();
}

void Distribute::startConsumer(int index, std::size_t slot, const base::ContextPtr& ctx) {
  base::DoneOnExit done(wg_);
  LoopEndOnExit ended(liveness_, slot);
  Guarded("startConsumer", [&] {
    while (true) {
      std::optional<types::MessageExtend> result;
      std::optional<types::MessageExtend> message;
      auto chosen = base::Select(
          ctx,
          base::RecvCase(*respMsgChan_,
                         [&](std::optional<types::MessageExtend> v) { result = std::move(v); }),
          base::RecvCase(*msgChan_,
                         [&](std::optional<types::MessageExtend> v) { message = std::move(v); }));
      if (!chosen.ok()) {
        agentLog_.Debugf("consumer {} exiting due to context cancellation", index);
        return;
      }
      BusyPass pass(liveness_, slot, clock_.Now());
      if (*chosen == 0) {
        // A closed channel yields nothing ever again; waiting on it would spin.
        if (!result) {
          agentLog_.Debugf("consumer {} exiting: result channel closed", index);
          return;
        }
        handleResponse(ctx, *result);
        if (ctx->Done()) {
          agentLog_.Warnf("consumer {} stopped responding due to context error", index);
          return;
        }
      } else {
        if (!message) {
          agentLog_.Debugf("consumer {} exiting: message channel closed", index);
          return;
        }
        handleStatus(ctx, std::move(*message));
        if (ctx->Done()) {
          agentLog_.Warnf("consumer {} stopped processing due to context error", index);
          return;
        }
      }
    }
  });
}

void Distribute::handleResponse(const base::ContextPtr& /*ctx*/,
                                const types::MessageExtend& record) {
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  if (!event::IsSupportedType(record.MsgType)) {
    log.Warn("unsupported message type");
    return;
  }
  auto handler = getHandler(record.MsgType);
  if (!handler) {
    log.Warn("handleris nil,Invalid message type after validation");
    return;
  }
  if (auto s = delivery_->Submit(handler->Executor(stats_, record).RespFunc, record); !s.ok()) {
    log.Errorf("failed to  response,err is:{}", s.error());
  }
}

void Distribute::startLoopQueue(std::size_t slot, const base::ContextPtr& ctx) {
  base::DoneOnExit done(wg_);
  LoopEndOnExit ended(liveness_, slot);
  Guarded("startDispatcher", [&] {
    while (true) {
      if (ctx->Done()) {
        agentLog_.Debug("dispatcher exiting due to context cancellation");
        return;
      }
      std::optional<types::MessageExtend> got;
      {
        BusyPass pass(liveness_, slot, clock_.Now());
        if (auto next = waitTaskChan_->TryReceive(); next.ok()) got = std::move(next).value();
      }
      if (!got && queue_.Size() == 0) {
        // Nothing to pace: the loop waits for a task (or the stop) instead of waking twice a
        // second, and takes the task the moment it arrives.
        auto chosen = base::Select(
            ctx, base::RecvCase(*waitTaskChan_, [&](std::optional<types::MessageExtend> v) {
              got = std::move(v);
            }));
        if (!chosen.ok()) {
          agentLog_.Debug("dispatcher exiting due to context cancellation");
          return;
        }
        if (!got) {
          // Closed with the queue empty: nothing can arrive any more.
          agentLog_.Debug("dispatcher exiting: wait channel closed");
          return;
        }
      }
      BusyPass pass(liveness_, slot, clock_.Now());
      if (got) {
        takeIn(ctx, std::move(*got));
        continue;
      }
      // Empty, or closed and drained: keep serving what the queue still holds.
      dequeueMsg(ctx);
      if (ctx->Done()) {
        agentLog_.Warn("dispatcher stopped handling notifications due to context error");
        return;
      }
    }
  });
}

void Distribute::takeIn(const base::ContextPtr& ctx, types::MessageExtend record) {
  const std::string id = record.MsgKey;
  auto status = enqueueMsg(ctx, std::move(record));
  if (!status.ok() && !ctx->Done()) {
    agentLog_.WithField("messageId", id).Errorf("failed to enqueue message: {}", status.error());
  }
}

base::Status Distribute::enqueueMsg(const base::ContextPtr& /*ctx*/, types::MessageExtend record) {
  std::size_t size = queue_.Size();
  if (size < kQueueCapacity) {
    base::MutexLock lock(mu_);
    if (queue_.Push(record).ok()) {
      events_.Emit(Stage::kQueued, record.MsgKey);
      return base::Ok();
    }
    size = queue_.Size();
  }
  const std::string id = record.MsgKey;
  parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
  agentLog_.WithField("messageId", id).Warnf("queue is full, queue size: {}", size);
  return base::Error(std::string(base::kQueueFullText));
}

void Distribute::dequeueMsg(const base::ContextPtr& ctx) {
  // One pass per pace at most, counted from the end of the last one: a task that arrives after
  // the loop has been idle for a pace or more is taken at once.
  if (lastQueuePass_) {
    const auto since = clock_.Monotonic() - *lastQueuePass_;
    if (since < kQueuePace && !clock_.Sleep(ctx, kQueuePace - since, kQueueSleep)) return;
  }
  // What arrived during the pace joins the queue before the pick, so that the highest priority
  // of all waiting leaves first.
  for (auto next = waitTaskChan_->TryReceive(); next.ok(); next = waitTaskChan_->TryReceive()) {
    takeIn(ctx, std::move(next).value());
  }
  struct PassEnd {
    Distribute& d;
    ~PassEnd() { d.lastQueuePass_ = d.clock_.Monotonic(); }
  } pass_end{*this};
  auto popped = queue_.Pop();
  if (!popped) return;
  types::MessageExtend record = std::move(*popped);
  const auto log = agentLog_.WithField("messageId", record.MsgKey);

  // The host's own policy comes before the handler is even asked about the task.
  if (refuseByPolicy(record)) return;

  auto handler = getHandler(record.MsgType);
  if (!handler) {
    log.Error("no found handler");
    parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
    return;
  }
  if (!pool_) {
    log.Error(kPoolMissingText);
    log.Errorf("check pool not initialized: {}", kPoolMissingText);
    parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
    return;
  }

  types::ExecutorTask task = handler->Executor(stats_, record);
  if (!task.HandlerEventFunc) {
    log.Error("handlerEventFun is nil");
    // Dropped here it would stay in the running cache in state 0 for the life of the process,
    // and every redelivery would be ignored as a duplicate. Parked, it is retried and, if the
    // handler still has no work to offer, removed after its third repeat.
    parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
    return;
  }

  if (task.HasConflictEvent || !task.IsRunning) {
    if (!clock_.Sleep(ctx, kQueuePace, kQueueSleep)) return;
    std::size_t size = queue_.Size();
    if (size < kQueueCapacity) {
      bool pushed = false;
      {
        base::MutexLock lock(mu_);
        pushed = queue_.Push(record).ok();
      }
      if (pushed) {
        log.Debug("enqueue retry");
        return;
      }
      size = queue_.Size();
    }
    parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
    log.Warnf("queue is full, queue size: {}", size);
    return;
  }

  handleEvent(ctx, task.HandlerEventFunc, record);
}

void Distribute::handleEvent(const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
                             const types::MessageExtend& record) {
  auto status = submitTask(ctx, fn, record);
  if (!status.ok()) {
    agentLog_.WithField("messageId", record.MsgKey)
        .Errorf("failed to handleParallelTask,err:{}", status.error());
  }
}

base::Status Distribute::submitTask(const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
                                    const types::MessageExtend& record) {
  types::MessageExtend task = record;
  auto stat = StatOf(stats_, task.MsgType);
  if (stat) {
    stat->Increment();
    stat->SetMessageID(task.MsgKey);
  }
  if (!pool_) {
    base::Error err{std::string(kPoolMissingText)};
    handleError(fmt::format("failed to submit task: {}", err), task);
    if (stat) {
      stat->Decrement();
      stat->RemoveMessageID(task.MsgKey);
    }
    return err;
  }
  auto status = pool_->Submit([this, ctx, fn, task] { runTask(ctx, fn, task); });
  if (status.ok()) return base::Ok();

  handleError(fmt::format("failed to submit task: {}", status.error()), task);
  if (stat) {
    stat->Decrement();
    stat->RemoveMessageID(task.MsgKey);
  }
  if (status.error().Is(base::kPoolOverloadText)) stat_.SetCount();
  return status.error();
}

void Distribute::runTask(const base::ContextPtr& ctx, const types::HandlerEventFunc& fn,
                         types::MessageExtend record) {
  auto stat = StatOf(stats_, record.MsgType);
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  const std::string type = event::EventNameOrCode(record.MsgType);
  const base::WallTime started = clock_.Now();
  audit(log::audit::Started(record.MsgKey, type));
  auto failed = [&] {
    audit(log::audit::Failed(record.MsgKey, type, Since(started, clock_.Now())));
  };

  bool finished = base::RunGuarded(
      [&] {
        log.Debugf("now task msg type is [{}],current type tasks total count is [{}]", type,
                   stat ? stat->Count() : 0);
        // The run is counted before it starts, so that one that never returns (the process
        // killed, the host rebooted by the task itself) still counts against the limit.
        ++record.RetryCount;
        if (auto s = storeService_->SetNoExpiration(record.MsgType, record.MsgKey, record);
            !s.ok()) {
          log.Errorf("run count not stored: {}", s.error());
        }

        events_.Emit(Stage::kStarted, record.MsgKey);
        auto result = fn(ctx, record);
        if (!result.ok()) {
          failed();
          handleError(fmt::format("业务处理异常,错误是:{}", result.error()), record);
          return;
        }
        if (result->empty()) {
          failed();
          handleError(fmt::format("业务返回结果错误是:{}", "业务数据异常"), record);
          return;
        }
        log.Debugf("数据大小:{}", result->size());
        const auto code = ResultCode(*result);
        auto stored = storeResult(record, std::move(result).value(), log);
        if (!stored) {
          failed();
          return;
        }
        audit(log::audit::Finished(record.MsgKey, type, code, Since(started, clock_.Now()),
                                   static_cast<std::int64_t>(stored->shards)));
        handOver(std::move(stored->last), record, log);
      },
      [&](const std::string& what, const std::string& stack) {
        log.Errorf("panic during submitTask recover:{},stackTrace:{}", what, stack);
      });
  if (!finished) {
    failed();
    // A handler that blew up has no result; like one that failed, the task is run again on a
    // later pass rather than left in the running cache for the life of the process.
    parkRecord(record, types::MSG_RUNNING_FAIL);
  }
  if (stat) {
    stat->Decrement();
    stat->RemoveMessageID(record.MsgKey);
  }
  events_.Emit(Stage::kFinished, record.MsgKey);
}

bool Distribute::refuseByPolicy(const types::MessageExtend& record) {
  if (!hooks_.policy) return false;
  auto refusal = hooks_.policy->Refusal(record.MsgType);
  if (!refusal) return false;
  const auto log = agentLog_.WithField("messageId", record.MsgKey);
  log.Warn(*refusal);
  audit(
      log::audit::Dropped(record.MsgKey, event::EventNameOrCode(record.MsgType), log::kDropPolicy));
  // This runs on the queue loop: nothing may escape and end it.
  const bool answered = base::RunGuarded(
      [&] {
        auto stored = storeResult(record,
                                  event::tools::EncodeResult(this, record, record.MsgType,
                                                             policy::kRefusalCode, *refusal),
                                  log);
        if (stored) handOver(std::move(stored->last), record, log);
      },
      [&](const std::string& what, const std::string& stack) {
        log.Errorf("panic during refuseByPolicy recover:{},stackTrace:{}", what, stack);
      });
  // Parked, the task is refused again on a later pass (or run, if the policy allows it then).
  if (!answered) parkRecord(record, types::MSG_RUNNING_FAIL);
  return true;
}

std::optional<Distribute::StoredResult> Distribute::storeResult(const types::MessageExtend& record,
                                                                std::string result,
                                                                const log::Logger& log) {
  if (auto s = storeService_->DeleteMembers(record.MsgKey); !s.ok()) {
    handleError(fmt::format("数据删除异常,错误是:{}", s.error()), record);
    return std::nullopt;
  }
  // Shards are cut, sealed and stored one at a time, so that a large result costs its own size
  // and about one shard more. Until the task record below says the result is complete, a reload
  // takes the task for unfinished work: it runs again and its first step is the deletion above,
  // so a partial set of shards is never delivered.
  bool store_failed = false;
  std::size_t count = 0;
  auto last =
      ForEachShard(result, options_, log, record, cipher_, [&](const types::MessageExtend& shard) {
        auto s = storeService_->Put(shard.MemberKey, shard);
        store_failed = !s.ok();
        count += s.ok();
        return s;
      });
  std::string().swap(result);
  if (!last.ok()) {
    (void)storeService_->DeleteMembers(record.MsgKey);
    const char* what = store_failed ? "数据成员保存异常" : "业务数据切片异常";
    handleError(fmt::format("{},错误是:{}", what, last.error()), record);
    return std::nullopt;
  }
  StoredResult stored{.last = std::move(last).value(), .shards = count};

  // The record delivery writes back as the task record starts its count afresh: the repeats
  // that led to this run were repeats of the run, and the result must get its own deliveries
  // before the limit removes it. Runs stay bounded all the same: a task whose result is stored
  // is never run again, only delivered.
  stored.last.RetryCount = 0;
  // From here on the task is a result to publish, also for a process that dies before delivery
  // records its outcome: a reload then sends the stored shards instead of running the task once
  // more.
  stored.last.State = types::MSG_SENDING_RESULT_FAILED;
  (void)storeService_->SetNoExpiration(stored.last.MsgType, stored.last.MsgKey, stored.last);
  return stored;
}

void Distribute::handOver(types::MessageExtend last, const types::MessageExtend& record,
                          const log::Logger& log) {
  if (respMsgChan_->TrySend(std::move(last)).ok()) return;
  log.Error(kRespChanFullText);
  // The shards are stored, and so is the result's record (state 3, its shard keys, a count of
  // its own): out of the running cache the retry ticker delivers them on its next pass. The
  // run's record must not take its place, or its run count would be taken for the result's.
  storeService_->DeleteRunCache(record);
}

void Distribute::handleError(const std::string& text, types::MessageExtend record) {
  const std::string id = record.MsgKey;
  parkRecord(std::move(record), types::MSG_RUNNING_FAIL);
  agentLog_.WithField("messageId", id).Error(text);
}

void Distribute::parkRecord(types::MessageExtend record, std::int64_t state) {
  record.State = state;
  // The store logs its own failure; the record leaves the running cache either way, so that it
  // is not mistaken for work in flight. A result's record is parked only while it still exists:
  // its last acknowledgement may have removed it, and parking it then would leave a result
  // without shards behind. A task that has not run yet is parked even when new, so that a
  // later pass takes it up.
  if (state == types::MSG_SENDING_RESULT_FAILED) {
    (void)storeService_->SetNoExpirationIfPresent(record.MsgType, record.MsgKey, record);
  } else {
    (void)storeService_->SetNoExpiration(record.MsgType, record.MsgKey, record);
  }
  storeService_->DeleteRunCache(record);
}

}  // namespace oska::pool
