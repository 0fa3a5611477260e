/*
 * Implements the dispatcher contract from the per-type counts in a CacheStatMap. The running and
 * conflict checks read those counts, the path helpers place paths below the install and host
 * roots, and SystemHandlerDeps fills the real dependencies. Executor bundles one message's work as
 * a closure that calls the derived handlerEvent with the two start checks computed alongside it.
 */
#include "msg/event/handler.h"

#include <algorithm>

#include "base/paths.h"
#include "msg/event/event.h"
#include "process/launch.h"
#include "utils/envelope.h"
#include "utils/host.h"

namespace oska::event {
namespace {

// A type runs only when its entry exists, is non-null and counts above 0; an unknown code or a
// null entry counts as idle.
bool Runs(const utils::CacheStatMap& stats, std::int64_t type) {
  auto it = stats.find(type);
  return it != stats.end() && it->second != nullptr && it->second->Count() > 0;
}

// `absolute` below `root`, whatever slashes it starts with.
std::filesystem::path Below(const std::filesystem::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  // Leading slashes are stripped because operator/ with an absolute right side discards root: root
  // / "/etc/x" would give "/etc/x", while "etc/x" gives root/etc/x.
  return root / absolute;
}

}  // namespace

bool IsRunning(const utils::CacheStatMap& stats, std::int64_t type) { return !Runs(stats, type); }

bool HasConflictEvent(const utils::CacheStatMap& stats, std::int64_t type,
                      const ConflictRule& rule) {
  switch (rule.waits) {
    case Waits::kNever:
      return false;
    case Waits::kAlways:
      return true;
    case Waits::kWhileAnyOf:
      return std::any_of(rule.blockers.begin(), rule.blockers.end(),
                         [&stats](std::int64_t c) { return Runs(stats, c); });
    // The message's own type and REGISTER never block here; e.g. a CONFIG_DIFF waits while
    // WRITECONFIG counts 1, but not while only REGISTER runs.
    case Waits::kUnlessAlone:
      return std::any_of(kEventNames.begin(), kEventNames.end(), [&](const EventName& e) {
        return e.code != type && e.code != REGISTER && Runs(stats, e.code);
      });
  }
  // Reached only for a Waits value outside the four cases; such a message waits.
  return true;
}

utils::CacheStatMap NewCacheStatMap() {
  utils::CacheStatMap stats;
  // Every supported code gets an entry, so Runs finds each of them.
  for (const EventName& e : kEventNames) {
    stats.emplace(e.code, std::make_shared<utils::CacheStat>(std::string(e.name)));
  }
  return stats;
}

log::Logger HandlerLogger(const log::Logger& base, std::int64_t type, std::int64_t pool_cap) {
  return base.WithField("eventType", GetEventName(type).value_or(""))
      .WithField("poolCap", pool_cap);
}

void LogHandlerStart(const log::Logger& agent_log, const types::MessageExtend& record) {
  // Skips building the publication string when debug lines would be dropped.
  if (!agent_log.Enabled(log::Level::kDebug)) return;
  // The payload of a task can carry credentials: the log shows the publication without it.
  agent_log
      .WithField("request",
                 record.Request ? utils::PublicationForLog(*record.Request) : std::string("<nil>"))
      .Debug("start handler event!");
}

std::filesystem::path HandlerDeps::AgentPath(std::string_view relative) const {
  return Below(agent_root, relative);
}

std::filesystem::path HandlerDeps::HostPath(std::string_view absolute) const {
  return Below(host_root, absolute);
}

base::Result<std::string> HandlerDeps::Arch(const base::ContextPtr& ctx) const {
  return utils::GetOsArch(*runner, ctx);
}

RoleLauncher SystemRoleLauncher() {
  return [](std::string_view role, const std::vector<std::string>& args,
            const log::Logger& logger) { return process::LaunchRole(role, args, logger); };
}

HandlerDeps SystemHandlerDeps() {
  HandlerDeps deps;
  deps.runner = utils::NewSystemCommandRunner();
  deps.agent_root = base::InstallRoot();
  deps.host_root = base::HostRoot();
  // pool and agent_log stay default; the registry sets them for each handler.
  deps.tls = &net::GetTLSServiceInstance();
  return deps;
}

EventHandler::EventHandler(const HandlerRow& row, HandlerDeps deps)
    : Deps(std::move(deps)), Pool(Deps.pool), AgentLog(Deps.agent_log), row_(row) {}

types::ExecutorTask EventHandler::Executor(const utils::CacheStatMap& stats,
                                           const types::MessageExtend& /*record*/) {
  types::ExecutorTask task;
  // The closure keeps the handler alive for as long as the dispatcher holds the work, even if
  // the registry that made it is gone by then.
  std::shared_ptr<EventHandler> self = weak_from_this().lock();
  EventHandler* handler = this;
  task.HandlerEventFunc = [self, handler](const base::ContextPtr& ctx,
                                          const types::MessageExtend& rec) {
    return handler->handlerEvent(ctx, rec);
  };
  // Both checks use the counts as they stand at this call, not when the closure later runs.
  task.IsRunning = IsRunning(stats, row_.code);
  task.HasConflictEvent = hasConflictEvent(stats);
  return task;
}

}  // namespace oska::event
