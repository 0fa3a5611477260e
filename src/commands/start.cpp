#include <memory>
#include <thread>

#include "base/guard.h"
#include "commands/commands.h"
#include "config/loader.h"
#include "log/setup.h"
#include "types/tls_service.h"

namespace oska::commands {

namespace {

constexpr std::string_view kExitText = "***************** oska-agent exit bye! *****************";

// A context that ends when either of two contexts ends, so that one wait covers both.
base::ContextPtr EitherOf(const base::ContextPtr& a, const base::ContextPtr& b) {
  auto [either, cancel] = base::Context::WithCancel(a);
  b->OnDone(cancel);
  return either;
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
  std::jthread starter([&, run_ctx = run_ctx, cancel_run = cancel_run] {
    if (auto st = runer(run_ctx, options, logger, cipher); !st.ok()) {
      logger.Error(st.error().text());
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
      if (!changed->Base || !running || changed->Base->ClientIP == running->ClientIP) continue;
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
      return base::Ok();
    }
    either->Wait();
  }
}

base::Status runer(const base::ContextPtr& run_ctx, config::AgentOptions& options,
                   const log::Logger& logger, std::shared_ptr<const utils::AESCipher> cipher) {
  (void)cipher;
  logger.Debug("*************  agent server start **********************");
  logger.WithField("ops", options.String()).Debug("config info");

  // The trust store and HTTPS transport, with the system roots only.
  if (auto st = types::GetTLSServiceInstance().UpdateCertificate("", ""); !st.ok()) {
    log::Default().Errorf("init Certificate fail,err:{}", st.error());
    return st;
  }

  auto [startup_ctx, cancel_startup] = base::Context::WithCancel(run_ctx);
  (void)startup_ctx;
  (void)cancel_startup;

  logger.Debug("************   agent server start success!  ************");
  return base::Ok();
}

}  // namespace oska::commands
