#include <malloc.h>

#include <memory>
#include <sstream>
#include <thread>

#include "base/guard.h"
#include "base/paths.h"
#include "cli/cli.h"
#include "commands/commands.h"
#include "commands/exposure.h"
#include "commands/status.h"
#include "config/loader.h"
#include "control/build_info.h"
#include "log/audit.h"
#include "log/setup.h"
#include "msg/policy/policy.h"
#include "msg/pool/distribute.h"
#include "net/tls_service.h"
#include "task/heartbeat.h"
#include "task/ipcheck.h"
#include "task/remind.h"
#include "task/service_watchdog.h"
#include "task/version_report.h"
#include "utils/run_record.h"
#include "utils/service_notify.h"

namespace oska::commands {

namespace {

constexpr std::string_view kExitText = "***************** oska-agent exit bye! *****************";

// A context that ends when either of two contexts ends, so that one wait covers both.
base::ContextPtr EitherOf(const base::ContextPtr& a, const base::ContextPtr& b) {
  auto [either, cancel] = base::Context::WithCancel(a);
  b->OnDone(cancel);
  return either;
}

// What a crashed earlier run left: scripts still running past their limits, and their files.
// Ended before the dispatcher takes any task up again, so that a rerun never overlaps them.
void EndLeftovers(const log::Logger& logger) {
  for (pid_t group : utils::EndLeftoverRuns()) {
    logger.Warnf("script left running by an earlier run ended: process group {}", group);
  }
  if (int removed = utils::RemoveStaleScripts(base::AgentPath("tmp")); removed > 0) {
    logger.Infof("script files left by an earlier run removed: {}", removed);
  }
}

}  // namespace

base::Status Run(const base::ContextPtr& signals_ctx, config::AgentOptions& options,
                 std::shared_ptr<const utils::AESCipher> cipher) {
  auto [run_ctx, cancel_run] = base::Context::WithCancel(base::Context::Background());
  log::Logger logger = log::RegisterLogMust(options);

  bool exited = false;
  auto exit_step = [&, cancel_run = cancel_run] {
    if (exited) return;
    exited = true;
    cancel_run();
    logger.Warn(kExitText);
  };

  auto changes = config::WatchConfig(options);
  // Declared before the starter so that the starter is joined first and the started services
  // (release watcher first) are torn down after it.
  RunState state;
  // Feeds the service manager's watchdog from now on; stopped before the state is torn down.
  auto watchdog = task::RegisterServiceWatchdogMust(logger, run_ctx);
  state.watchdog = watchdog.get();
  // Why start-up failed, set by the starter before it cancels the run context.
  base::Mutex failure_mu;
  std::optional<base::Error> failure;
  std::jthread starter([&, run_ctx = run_ctx, cancel_run = cancel_run] {
    if (auto st = runer(run_ctx, options, logger, cipher, state); !st.ok()) {
      logger.Error(st.error().text());
      {
        base::MutexLock lock(failure_mu);
        failure = st.error();
      }
      cancel_run();
    }
  });

  base::ContextPtr either = EitherOf(run_ctx, signals_ctx);
  for (;;) {
    std::optional<config::AgentConfig> changed;
    if (changes && !changes->IsClosed()) {
      auto received = changes->Receive(either);
      if (received.ok()) changed = std::move(received).value();
    }
    if (changed) {
      logger.Debug("cfg change!");
      const auto& running = options.AgentConfig->Base;
      // A re-read file without a base section cannot name a new address; keep running.
      if (!changed->Base || !running || changed->Base->ClientIP == config::LoadClientIP(*running)) {
        continue;
      }
      logger.Warn("cfg change receive signalsCtx done,pre exit!");
      exit_step();
      return base::Error("cfg change");
    }
    if (signals_ctx->Done()) {
      logger.Warn("receive signalsCtx done,pre exit!");
      exit_step();
      return base::Ok();
    }
    if (run_ctx->Done()) {
      logger.Warn("receive ctx done,pre exit!");
      exit_step();
      // A start-up that failed is the run's failure: the process must not exit 0 for it, or
      // neither the service manager's restart nor a monitor would notice.
      base::MutexLock lock(failure_mu);
      if (failure) return base::Error("start-up failed: " + failure->text(), *failure);
      return base::Ok();
    }
    either->Wait();
  }
}

base::Status runer(const base::ContextPtr& run_ctx, config::AgentOptions& options,
                   const log::Logger& logger, std::shared_ptr<const utils::AESCipher> cipher,
                   RunState& state) {
  const base::WallTime started = base::SystemClock().Now();
  logger.Debug("*************  agent server start **********************");
  logger.WithField("ops", options.String()).Debug("config info");
  logger.Infof("oska-agent {} starting with {}", control::AgentVersion(), options.Config);
  if (options.AgentConfig) WarnExposedSettings(*options.AgentConfig, logger);

  // The trust store and HTTPS transport, with the system roots only.
  if (auto st = net::GetTLSServiceInstance().UpdateCertificate("", ""); !st.ok()) {
    log::Default().Errorf("init Certificate fail,err:{}", st.error());
    return st;
  }

  EndLeftovers(logger);

  auto [startup_ctx, cancel_startup] = base::Context::WithCancel(run_ctx);
  state.cipher = cipher;
  // Up before the broker session, which may wait long for an unreachable broker: `status`
  // then shows the session as connecting instead of no agent at all.
  state.control = StartControlSocket(startup_ctx, StatusSourcesOf(options, state, started), logger);
  pool::Hooks hooks = pool::DefaultHooks(cipher.get());
  // Keeps the list that `check` shows current without the operator asking.
  hooks.refresh_cve = [logger](const base::ContextPtr&, const config::AgentOptions& opts) {
    std::ostringstream notes;
    if (auto st = cli::GetCVEinfos(opts, cli::CVECachePath(), notes); !st.ok()) {
      logger.Debugf("cve refresh: {}", st.error());
    }
  };
  // The host's task policy is in force before the first task is taken in. The watch starts
  // first, so that a change made while the file is read is not missed.
  auto policy = std::make_shared<policy::LocalPolicy>(base::AgentPath(policy::kPolicyPath), logger);
  if (auto st = policy->Watch(); !st.ok()) {
    logger.Errorf("task policy {} not followed, a change takes effect at the next start: {}",
                  policy->file().string(), st.error());
  }
  policy->Reload();
  hooks.policy = policy;
  hooks.audit = std::make_shared<log::FileAuditSink>(
      log::AuditRotateOptions(options.AgentConfig ? options.AgentConfig->Log.get() : nullptr),
      logger);
  auto dispatcher =
      pool::Distribute::newDistribute(startup_ctx, MessageChannelCapacity(), options.Config,
                                      options, logger, cipher.get(), std::move(hooks));
  if (!dispatcher.ok()) {
    cancel_startup();
    logger.Errorf("registerDistributePoolsMust failed:{}", dispatcher.error());
    return dispatcher.error();
  }
  state.dispatcher = std::move(dispatcher).value();
  state.parts->SetDispatcher(state.dispatcher);
  pool::Distribute& d = *state.dispatcher;

  // Steps after the dispatcher exists: an unexpected failure here releases what was started
  // and leaves the run loop waiting for a signal or a configuration change.
  bool completed = base::RunGuarded(
      [&] {
        state.heartbeat = task::RegisterHeartBeatMust(options.AgentConfig, d, logger, startup_ctx);
        state.parts->SetHeartbeat(state.heartbeat.get());
        state.reminders = task::RegisterRemindTakMust(logger, startup_ctx);
        state.ip_check = task::RegisterIpCheckMust(options, &d, logger, startup_ctx);
        d.RegisterEventMust();
        d.RegisterConsumerMust(startup_ctx, 5);
        d.RegisterRouterMust(startup_ctx);
        task::VersionReportEnv report_env;
        report_env.cipher = cipher.get();
        state.version_report =
            task::RegisterCheckUpgradeMust(options, d, logger, startup_ctx, std::move(report_env));
        state.release_watcher = std::jthread([&d, logger, startup_ctx = startup_ctx] {
          startup_ctx->Wait();
          logger.Warn("receive ctx done,pre exit!");
          d.Release(base::Context::Background());
        });
      },
      [&](const std::string& what, const std::string& stack) {
        cancel_startup();
        d.Release(base::Context::Background());
        logger.Errorf("panic during main execution recover:{},stackTrace:{}", what, stack);
      });
  if (!completed) return base::Ok();

  if (state.watchdog != nullptr) {
    state.watchdog->Watch([dispatcher = state.dispatcher](std::chrono::nanoseconds limit) {
      return dispatcher->WedgedLoop(limit);
    });
  }
  logger.Debug("************   agent server start success!  ************");
  logger.Info("oska-agent started: broker session up, tasks are taken");
  // Start-up (configuration, trust store, handler table, the store's recovery) leaves most of
  // what it allocated freed but held by the allocator; an idle agent gives those pages back.
  malloc_trim(0);
  // The broker session is up and tasks are taken: the start-up a service manager waits for.
  utils::NotifyServiceReady();
  return base::Ok();
}

}  // namespace oska::commands
