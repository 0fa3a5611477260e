// The contract between the dispatcher and the handler of one message type, the rules by which a
// message may start, and what every handler is given to touch the world.
//
// The dispatcher asks a handler, through Executor, for the work of one message and whether it
// may start now; it then runs the work on a worker of its pool. Executor only reads: it is
// called before the message runs and again when its result is delivered.
//
// Each handler folder declares one HandlerRow (type code, factory, conflict rule); the build
// collects the rows into the handler table (msg/event/handlers). A handler is made once, when
// the registry is built, from a HandlerDeps bundle, shared (std::shared_ptr) by the registry and
// by the work closures it hands out, and used from several threads at once; it keeps no
// per-message state. A handler does not own its Pool: the dispatcher outlives its registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "log/logger.h"
#include "msg/event/host_files.h"
#include "net/tls_service.h"
#include "types/message.h"
#include "types/pool.h"
#include "utils/cache_stat.h"
#include "utils/command_runner.h"

namespace oska::event {

class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  virtual types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                                       const types::MessageExtend& record) = 0;
};

// When a message of a type must wait. Beside this rule, a message never starts while another
// of its own type runs (IsRunning).
enum class Waits {
  kUnlessAlone,  // while any other type runs, registration excepted
  kWhileAnyOf,   // while one of the blockers runs
  kNever,
  kAlways,  // placeholders: the type is known but must not start
};

struct ConflictRule {
  Waits waits = Waits::kUnlessAlone;
  std::span<const std::int64_t> blockers = {};  // for kWhileAnyOf

  static constexpr ConflictRule UnlessAlone() { return {Waits::kUnlessAlone, {}}; }
  static constexpr ConflictRule WhileAnyOf(std::span<const std::int64_t> types) {
    return {Waits::kWhileAnyOf, types};
  }
  static constexpr ConflictRule Never() { return {Waits::kNever, {}}; }
  static constexpr ConflictRule Always() { return {Waits::kAlways, {}}; }
};

// True when no message of this type runs: its count is 0, or it has no statistics entry.
bool IsRunning(const utils::CacheStatMap& stats, std::int64_t type);

// True when a message of `type` must wait under `rule` because of what else runs ("running":
// the type's count is above 0).
bool HasConflictEvent(const utils::CacheStatMap& stats, std::int64_t type,
                      const ConflictRule& rule);

// One statistics entry per supported type, named after it.
utils::CacheStatMap NewCacheStatMap();

// The logger a handler of `type` writes with: eventType and poolCap on every line.
log::Logger HandlerLogger(const log::Logger& base, std::int64_t type, std::int64_t pool_cap);

// The first line of every handler's work (debug), with the request publication as field.
void LogHandlerStart(const log::Logger& agent_log, const types::MessageExtend& record);

// Starts the child role `role` (the agent's own executable started again under the role name)
// with `args` after argv[0], waits for it and logs the launch lines on `logger`; the error is
// the start or wait failure. It blocks, so handlers call it on a thread of their own.
using RoleLauncher = std::function<base::Status(
    std::string_view role, const std::vector<std::string>& args, const log::Logger& logger)>;

// The agent's own executable (/proc/self/exe) under the role name.
RoleLauncher SystemRoleLauncher();

// Everything a handler may touch outside itself, as LevelDB's Env is everything the store
// touches: a handler reads no clock, runs no command and creates no file except through these.
// The registry fills one per handler; tests build their own with stand-ins.
struct HandlerDeps {
  types::IEventPool* pool = nullptr;  // the dispatcher; not owned; null for bare rows
  log::Logger agent_log;              // with the handler's eventType and poolCap fields
  // Every command a handler runs on the host goes through this runner.
  std::shared_ptr<utils::CommandRunner> runner;
  base::Clock* clock = &base::SystemClock();  // wall time and monotonic time
  base::Random* random = &base::CryptoRandom();
  HostFiles* files = &SystemFiles();  // directory and file creation
  std::filesystem::path agent_root;   // the install root: work directories, state files
  std::filesystem::path host_root;    // "/" on a real host: host files (/etc, /proc) below it
  net::TLSService* tls = nullptr;     // trust store of HTTPS downloads; not owned
  // Every child role a handler starts (uninstall, OS-upgrade switch, agent update).
  RoleLauncher roles = SystemRoleLauncher();

  // A path below the install root, e.g. AgentPath("tmp").
  std::filesystem::path AgentPath(std::string_view relative) const;
  // A host file below the host root, e.g. HostPath("/etc/os-release").
  std::filesystem::path HostPath(std::string_view absolute) const;
  // The host's architecture as package names spell it ("x86_64" or "aarch64"), from `arch` run
  // through the runner.
  base::Result<std::string> Arch(const base::ContextPtr& ctx) const;
};

// The dependencies of a real run: the system runner, clock and role launcher, the cryptographic
// source, the install and host roots of the environment, the process-wide trust store. No pool
// or logger.
HandlerDeps SystemHandlerDeps();

using HandlerFactory = std::shared_ptr<IEventHandler> (*)(const HandlerDeps& deps);

// The declaration of one handler, made in its own folder and collected into the handler table.
struct HandlerRow {
  std::int64_t code;
  HandlerFactory make;
  ConflictRule conflict;
  // Made without the dispatcher and without the eventType and poolCap fields: the type never
  // runs, so it needs neither.
  bool bare = false;
};

// The common part of every handler: Executor from the row's rules, the work bound to the
// handler. A handler type derives from it and writes handlerEvent.
class EventHandler : public IEventHandler, public std::enable_shared_from_this<EventHandler> {
 public:
  types::ExecutorTask Executor(const utils::CacheStatMap& stats,
                               const types::MessageExtend& record) override;

  std::int64_t type() const { return row_.code; }
  types::IEventPool* pool() const { return Pool; }
  const log::Logger& agent_log() const { return AgentLog; }

 protected:
  EventHandler(const HandlerRow& row, HandlerDeps deps);

  // The message's work; may block as long as it needs and should end early when `ctx` ends.
  // Failures of the work itself belong in the Result it returns; an error or empty bytes mark
  // the message failed without an answer.
  virtual base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                                 const types::MessageExtend& record) = 0;
  bool hasConflictEvent(const utils::CacheStatMap& stats) const {
    return HasConflictEvent(stats, row_.code, row_.conflict);
  }

  const HandlerDeps Deps;
  types::IEventPool* const Pool;  // Deps.pool
  const log::Logger& AgentLog;    // Deps.agent_log

 private:
  const HandlerRow row_;
};

}  // namespace oska::event
