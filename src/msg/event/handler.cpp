#include "msg/event/handler.h"

#include <algorithm>
#include <array>
#include <span>

#include "msg/event/event.h"
#include "utils/envelope.h"

namespace oska::event {
namespace {

enum class Waits {
  kUnlessAlone,  // while any other type runs, registration excepted
  kWhileAnyOf,   // while one of the listed types runs
  kNever,
  kAlways,  // placeholders: the type is known but has no work yet
};

struct ConflictRule {
  std::int64_t type;
  Waits waits;
  std::span<const std::int64_t> blockers;  // for kWhileAnyOf
};

// The agent replaces itself: it must not do so under a patch installation or a script, nor
// while it is removing itself (and the other way round).
constexpr std::array<std::int64_t, 3> kAgentUpdateBlockers = {PATCHINSTALL, SCRIPT, AGENTUNINSTALL};
constexpr std::array<std::int64_t, 3> kAgentUninstallBlockers = {PATCHINSTALL, SCRIPT, AGENTUPDATE};

// One row per supported type, in code order.
constexpr std::array<ConflictRule, 23> kConflictRules = {{
    {CONFIG_DIFF, Waits::kUnlessAlone, {}},
    {WRITECONFIG, Waits::kUnlessAlone, {}},
    {PATCHINSTALL, Waits::kUnlessAlone, {}},
    {PATCHUPDATE, Waits::kUnlessAlone, {}},
    {SCRIPT, Waits::kUnlessAlone, {}},
    {CONFIGREMIND, Waits::kUnlessAlone, {}},
    {PATCHREMIND, Waits::kAlways, {}},
    {AGENTUPDATE, Waits::kWhileAnyOf, kAgentUpdateBlockers},
    {AGENTUNINSTALL, Waits::kWhileAnyOf, kAgentUninstallBlockers},
    {PATCHROllBACK, Waits::kUnlessAlone, {}},
    {REGISTER, Waits::kNever, {}},
    {SPUPGRADE, Waits::kAlways, {}},
    {SCANISSUE, Waits::kUnlessAlone, {}},
    {MONITORSCRIPT, Waits::kUnlessAlone, {}},
    {REPOMIRROR, Waits::kUnlessAlone, {}},
    {OSREGISTER, Waits::kUnlessAlone, {}},
    {OSSWITCH, Waits::kUnlessAlone, {}},
    {SECURITYREINFORCEINSTALL, Waits::kUnlessAlone, {}},
    {SECURITYREINFORCEUNINSTALL, Waits::kUnlessAlone, {}},
    {SECURITYREINFORCEUPDATE, Waits::kUnlessAlone, {}},
    {SECURITYREINFORCESCAN, Waits::kUnlessAlone, {}},
    {SECURITYREINFORCEEXEC, Waits::kUnlessAlone, {}},
    {SECURITYREINFORCEUNDO, Waits::kUnlessAlone, {}},
}};

bool Runs(const utils::CacheStatMap& stats, std::int64_t type) {
  auto it = stats.find(type);
  return it != stats.end() && it->second != nullptr && it->second->Count() > 0;
}

}  // namespace

bool IsRunning(const utils::CacheStatMap& stats, std::int64_t type) { return !Runs(stats, type); }

bool HasConflictEvent(const utils::CacheStatMap& stats, std::int64_t type) {
  auto rule = std::find_if(kConflictRules.begin(), kConflictRules.end(),
                           [type](const ConflictRule& r) { return r.type == type; });
  if (rule == kConflictRules.end()) return true;
  switch (rule->waits) {
    case Waits::kNever:
      return false;
    case Waits::kAlways:
      return true;
    case Waits::kWhileAnyOf:
      return std::any_of(rule->blockers.begin(), rule->blockers.end(),
                         [&stats](std::int64_t c) { return Runs(stats, c); });
    case Waits::kUnlessAlone:
      return std::any_of(kEventNames.begin(), kEventNames.end(), [&](const EventName& e) {
        return e.code != type && e.code != REGISTER && Runs(stats, e.code);
      });
  }
  return true;
}

utils::CacheStatMap NewCacheStatMap() {
  utils::CacheStatMap stats;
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
  if (!agent_log.Enabled(log::Level::kDebug)) return;
  // The payload of a task can carry credentials: the log shows the publication without it.
  agent_log
      .WithField("request",
                 record.Request ? utils::PublicationForLog(*record.Request) : std::string("<nil>"))
      .Debug("start handler event!");
}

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
  task.IsRunning = IsRunning(stats, type_);
  task.HasConflictEvent = hasConflictEvent(stats);
  return task;
}

}  // namespace oska::event
