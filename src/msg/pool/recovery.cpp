// Retry and recovery: work left in the store (tasks to run again, results to send again or
// waiting for acknowledgements) is fed back into intake every 20 seconds and once at start-up;
// the same start-up step arms the periodic refresh of the local CVE list.

#include <chrono>
#include <exception>
#include <string>

#include "base/timer.h"
#include "msg/pool/distribute.h"
#include "msg/pool/limits.h"

namespace oska::pool {
namespace {

// Fixed: the configuration's retry interval does not change it.
constexpr auto kRetryInterval = std::chrono::seconds(20);
constexpr auto kRefreshInterval = std::chrono::hours(12);
}  // namespace

base::Status Distribute::loadMsgFromDB() {
  if (!storeService_) return base::Error("ErrStoreServiceNil");
  if (auto n = storeService_->Size(); n > 0) {
    agentLog_.Debugf("start loadMsg From DBcache , runcache size:{}", n);
  }
  auto status =
      storeService_->Iterator([this](const std::string&, const types::MessageExtend& record) {
        if (record.State < types::MSG_INIT || record.State > types::MSG_SENDING_RESULT_FAILED) {
          return base::Ok();
        }
        if (IsClosedMsgChan()) return base::Ok();
        const int waiting = GetWaitingTask();
        if (waiting < 0 || waiting > kMaxBlockingSubmitters) return base::Ok();
        if (storeService_->Get(record.MsgType, record.MsgKey)) return base::Ok();
        // A result the agent has sent as often as it does on its own waits for the server's
        // asking; only once its ID leaves the completed window does a pass take it, to remove
        // it.
        const bool result = record.State == types::MSG_SENDING_RESULT_OK ||
                            record.State == types::MSG_SENDING_RESULT_FAILED;
        if (result && record.RetryCount >= kRetryLimit &&
            storeService_->Completed().Contains(record.MsgKey)) {
          return base::Ok();
        }

        const auto log = agentLog_.WithField("messageId", record.MsgKey);
        const auto state = record.State;
        const auto retries = record.RetryCount;
        if (msgChan_->TrySend(record).ok()) {
          log.Debugf("retry msg state:{},retry count is:{}", state, retries);
        } else {
          log.Warn("msg chan is full,the db msg wait next retry");
        }
        return base::Ok();
      });
  if (!status.ok()) {
    agentLog_.Errorf("load msg form db is err: {}", status.error());
    return status.error();
  }
  return base::Ok();
}

void Distribute::tickerRetry(const base::ContextPtr& ctx) {
  wg_.Add(1);
  threads_.emplace_back([this, ctx] {
    base::DoneOnExit done(wg_);
    Guarded("tickerRetry", [&] {
      base::RunPeriodically(clock_, ctx,
                            {.initial_delay = kRetryInterval,
                             .interval = kRetryInterval,
                             .mode = base::PeriodicMode::kTicker,
                             .name = kRetrySleep},
                            [this] {
                              if (auto s = loadMsgFromDB(); !s.ok()) {
                                agentLog_.Debugf("failed to load messages from DB: {}", s.error());
                              }
                            });
      agentLog_.Debug("ctx canceled, stopping retry ticker");
    });
  });

  wg_.Add(1);
  threads_.emplace_back([this, ctx] {
    base::DoneOnExit done(wg_);
    Guarded("refresh", [&] { startRefresh(ctx); });
  });
}

void Distribute::startRefresh(const base::ContextPtr& ctx) {
  base::MutexLock lock(mu_);
  // Armed once per dispatcher; replacing a timer would wait here for a refresh in progress.
  if (timer_) return;
  const auto delay = static_cast<std::int64_t>(random_.Uniform(9)) + 1;
  timer_ = std::make_unique<base::Timer>(
      clock_, ctx, std::chrono::seconds(delay),
      [this, ctx] {
        agentLog_.Debug("cve pre refresh");
        while (!ctx->Done()) {
          if (hooks_.refresh_cve) hooks_.refresh_cve(ctx, options_);
          agentLog_.Debug("cve start refresh");
          if (!clock_.Sleep(ctx, kRefreshInterval, kRefreshSleep)) break;
        }
      },
      [this](const std::string& what, const std::string& stack) {
        agentLog_.Errorf("panic during refresh recover:{},stackTrace:{}", what, stack);
      },
      kRefreshSleep);
}

}  // namespace oska::pool
