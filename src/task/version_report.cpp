/*
 * Reports a finished agent upgrade back to the server. The VersionReport thread waits a start
 * delay, then every 10 s calls checkUpgradeWithDeps, which reads the update record through the
 * reader. When the record carries a messageId, it builds the result JSON, seals it when ciphering
 * is on, and publishes it through the pool. The loop ends at the first result that is true or an
 * error, or when Stop cancels the context.
 */
#include "task/version_report.h"

#include <chrono>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/paths.h"
#include "types/message.h"

namespace oska::task {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 10s;
constexpr std::int64_t kUpdateType = 9;
constexpr std::string_view kSleepDelay = "version report delay";
constexpr std::string_view kSleepPoll = "version report";

}  // namespace

base::Result<bool> checkUpgradeWithDeps(const base::ContextPtr& ctx,
                                        const config::AgentOptions& options, types::IPool& pool,
                                        const log::Logger& logger, const UpdateInfoReader& reader,
                                        const utils::AESCipher* cipher) {
  auto info = reader();
  if (!info.ok()) {
    logger.Errorf("check update err:{}", info.error().text());
    // A failed read is logged and counts as done: apart from a failed publish, every path here
    // returns true, which ends the polling.
    return true;
  }
  logger.Debugf("agentupdate MsgId:{},CurrentVersion:{},PostScripts:{},PreScriptsStdout:{}",
                info->messageId, info->currentVersion, info->postScripts, info->preScriptsStdout);
  // An empty messageId leaves nothing to answer, so nothing is published.
  if (info->messageId.empty()) return true;

  config::Base base;
  config::Mqtt mqtt;
  // A configuration without a Base or Mqtt section falls back to default-constructed values for
  // the UUID, version and topic.
  if (options.AgentConfig && options.AgentConfig->Base) base = *options.AgentConfig->Base;
  if (options.AgentConfig && options.AgentConfig->Mqtt) mqtt = *options.AgentConfig->Mqtt;

  types::Json result = types::Json::object();
  result["code"] = 0;
  result["content"] = fmt::format("升级成功， 升级前版本： {}, 升级后版本： {}",
                                  info->currentVersion, base.Version);
  result["data"] = types::Json{{"upgradedVersion", base.Version}, {"installedAt", ""}};
  result["uuid"] = base.UUID;
  result["messageId"] = info->messageId;
  result["type"] = kUpdateType;
  std::string payload;
  try {
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing; the
    // catch handles any other failure.
    payload = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    logger.Error(e.what());
    return true;
  }
  // With ciphering on, a missing cipher or a failed Encrypt drops the report rather than sending
  // plain text.
  if (base.CipherEnable) {
    if (cipher == nullptr) {
      logger.Errorf("加密失败:{}", "no payload cipher");
      return true;
    }
    auto sealed = cipher->Encrypt(payload);
    if (!sealed.ok()) {
      logger.Errorf("加密失败:{}", sealed.error().text());
      return true;
    }
    payload = std::move(*sealed);
  }

  auto properties = std::make_shared<types::PublishProperties>();
  properties->User = {{"ACK", "0"},
                      {"messageId", info->messageId},
                      {"uuid", base.UUID},
                      {"seq", "0"},
                      {"tag", std::string(kUpgradeTag)}};
  types::Publish publication;
  publication.QoS = 1;
  // QoS 1 with Retain asks the broker to deliver at least once and to keep the message on the
  // return topic.
  publication.Retain = true;
  publication.Topic = mqtt.ReturnTopic;
  publication.Properties = std::move(properties);
  publication.Payload = std::move(payload);
  if (auto st = pool.Publish(ctx, info->messageId, publication); !st.ok()) {
    logger.Errorf("升级发送失败,err:{},msgID:{}", st.error().text(), info->messageId);
    // Only a failed publish returns an error; VersionReport then logs it and stops polling.
    return st.error();
  }
  logger.Debugf("升级发送成功!,msgID:{}", info->messageId);
  return true;
}

VersionReport::VersionReport(const config::AgentOptions& options, types::IPool& pool,
                             log::Logger logger, VersionReportEnv env)
    : options_(options), pool_(pool), logger_(std::move(logger)), env_(std::move(env)) {
  // Without an injected reader, the record is read under the install root with CheckAgentUpdate;
  // the lambda holds its own copy of the logger.
  if (!env_.reader) {
    env_.reader = [logger = logger_] {
      return event::tools::CheckAgentUpdate(event::SystemFiles(), logger, base::InstallRoot());
    };
  }
}

VersionReport::~VersionReport() { Stop(); }

void VersionReport::Start(const base::ContextPtr& stop, std::chrono::nanoseconds delay) {
  // A cancellable child of stop, so Stop can end a sleep early without cancelling the caller's
  // context.
  std::tie(ctx_, cancel_) = base::Context::WithCancel(stop);
  thread_ = std::thread([this, delay] {
    base::RunGuarded(
        [&] {
          // Sleep returns false once ctx_ is done, which ends the thread during the delay or
          // between polls.
          if (!env_.clock->Sleep(ctx_, delay, kSleepDelay)) return;
          logger_.Debug("start report agent version!");
          // The loop sleeps before each check, so the first check comes 10 s after the start delay
          // ends.
          while (env_.clock->Sleep(ctx_, kPollInterval, kSleepPoll)) {
            auto done =
                checkUpgradeWithDeps(ctx_, options_, pool_, logger_, env_.reader, env_.cipher);
            if (!done.ok()) {
              logger_.Errorf("report agent version fail,err:{}", done.error().text());
              return;
            }
            if (*done) return;
          }
        },
        [&](const std::string& what, const std::string& stack) {
          logger_.Errorf("panic during checkUpgrade recover:{},stackTrace:{}", what, stack);
        });
  });
}

void VersionReport::Stop() {
  if (cancel_) cancel_();
  // The join waits for a check in progress, including its publish, before Stop returns.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<VersionReport> RegisterCheckUpgradeMust(const config::AgentOptions& options,
                                                        types::IPool& pool,
                                                        const log::Logger& logger,
                                                        const base::ContextPtr& startup_ctx,
                                                        VersionReportEnv env) {
  const auto delay = std::chrono::seconds(6 + env.random->Uniform(6));
  logger.Debugf("after {} seconds start report agent version!", delay.count());
  auto report = std::make_unique<VersionReport>(options, pool, logger, std::move(env));
  report->Start(startup_ctx, delay);
  return report;
}

}  // namespace oska::task
