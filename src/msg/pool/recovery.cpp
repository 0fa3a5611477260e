// Retry and recovery: the passes over the store and the refresh timer.

#include "msg/pool/recovery.h"

#include <chrono>
#include <string>

#include "msg/pool/limits.h"

namespace oska::pool {
namespace {

// Fixed: the configuration's retry interval does not change it.
constexpr auto kRetryInterval = std::chrono::seconds(20);
constexpr auto kRefreshInterval = std::chrono::hours(12);

}  // namespace

base::Status Recovery::Pass() {
  if (!w_.store) return base::Error("ErrStoreServiceNil");
  store::Service& store = *w_.store;
  if (auto n = store.Size(); n > 0) {
    w_.log.Debugf("start loadMsg From DBcache , runcache size:{}", n);
  }
  auto status = store.Iterator([&](const std::string&, const types::MessageExtend& record) {
    if (record.State < types::MSG_INIT || record.State > types::MSG_SENDING_RESULT_FAILED) {
      return base::Ok();
    }
    if (w_.intake_closed()) return base::Ok();
    const int waiting = w_.waiting();
    if (waiting < 0 || waiting > kMaxBlockingSubmitters) return base::Ok();
    if (store.Get(record.MsgType, record.MsgKey)) return base::Ok();
    // A result the agent has sent as often as it does on its own waits for the server's
    // asking; only once its ID leaves the completed window does a pass take it, to remove it.
    const bool result = record.State == types::MSG_SENDING_RESULT_OK ||
                        record.State == types::MSG_SENDING_RESULT_FAILED;
    if (result && record.RetryCount >= kRetryLimit && store.Completed().Contains(record.MsgKey)) {
      return base::Ok();
    }

    const auto log = w_.log.WithField("messageId", record.MsgKey);
    const auto state = record.State;
    const auto retries = record.RetryCount;
    if (w_.intake->TrySend(record).ok()) {
      log.Debugf("retry msg state:{},retry count is:{}", state, retries);
    } else {
      log.Warn("msg chan is full,the db msg wait next retry");
    }
    return base::Ok();
  });
  if (!status.ok()) {
    w_.log.Errorf("load msg form db is err: {}", status.error());
    return status.error();
  }
  return base::Ok();
}

void Recovery::RunTicker(const base::ContextPtr& ctx) {
  base::RunPeriodically(*w_.clock, ctx,
                        {.initial_delay = kRetryInterval,
                         .interval = kRetryInterval,
                         .mode = base::PeriodicMode::kTicker,
                         .name = kRetrySleep},
                        [this] {
                          if (auto s = Pass(); !s.ok()) {
                            w_.log.Debugf("failed to load messages from DB: {}", s.error());
                          }
                        });
  w_.log.Debug("ctx canceled, stopping retry ticker");
}

void Recovery::ArmRefresh(const base::ContextPtr& ctx) {
  base::MutexLock lock(mu_);
  // Armed once per dispatcher; replacing a timer would wait here for a refresh in progress.
  if (timer_) return;
  const auto delay = static_cast<std::int64_t>(w_.random->Uniform(9)) + 1;
  timer_ = std::make_unique<base::Timer>(
      *w_.clock, ctx, std::chrono::seconds(delay),
      [this, ctx] {
        w_.log.Debug("cve pre refresh");
        while (!ctx->Done()) {
          if (w_.refresh) w_.refresh(ctx);
          w_.log.Debug("cve start refresh");
          if (!w_.clock->Sleep(ctx, kRefreshInterval, kRefreshSleep)) break;
        }
      },
      [this](const std::string& what, const std::string& stack) {
        w_.log.Errorf("panic during refresh recover:{},stackTrace:{}", what, stack);
      },
      kRefreshSleep);
}

void Recovery::Stop() {
  base::MutexLock lock(mu_);
  if (timer_) timer_->Stop();
}

}  // namespace oska::pool
