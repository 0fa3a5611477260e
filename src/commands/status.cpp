/*
 * Builds the status views that the running agent's control socket serves, and runs the client side
 * of `status`. Each view holds the shared run parts and reads the dispatcher and heartbeat each
 * time it is called. Until a dispatcher exists, the broker view reports "connecting" and the other
 * views report empty or zero values. StatusRun sends one request over the socket and maps the
 * outcome to an exit status.
 */
#include "commands/status.h"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "base/paths.h"
#include "control/build_info.h"
#include "msg/event/event.h"
#include "msg/pool/distribute.h"
#include "store/service.h"
#include "task/heartbeat.h"

namespace oska::commands {

namespace {

using namespace std::chrono_literals;

constexpr auto kAskTimeout = 5s;
constexpr std::string_view kMemberKeyPrefix = "oska_member_";

// What a task in the running cache is doing, for people.
std::string TaskStateName(std::int64_t state, bool running) {
  // Membership in the running set overrides the stored state code: such a task reads "running"
  // whatever its code is.
  if (running) return "running";
  switch (state) {
    case types::MSG_INIT:
      return "waiting";
    case types::MSG_RUNNING_FAIL:
      return "failed";
    case types::MSG_SENDING_RESULT_OK:
      return "result sent";
    case types::MSG_SENDING_RESULT_FAILED:
      return "result not sent";
    default:
      return "unknown";
  }
}

// Result shards stay stored until the server acknowledges them: count them and their tasks
// without decoding a value.
base::Result<control::StoredResultsView> CountStoredShards(store::Service& service) {
  control::StoredResultsView view;
  std::set<std::string, std::less<>> tasks;
  // Only keys are read; the task part is what follows the prefix, with the last `_` and everything
  // after it dropped, so `oska_member_t1_0` and `oska_member_t1_1` count as 2 shards of 1 result.
  // A rest without `_` counts whole.
  auto st = service.DB().WalkRaw(kMemberKeyPrefix, [&](std::string_view key, std::string_view) {
    ++view.shards;
    std::string_view rest = key.substr(kMemberKeyPrefix.size());
    const auto sep = rest.rfind('_');
    if (sep != std::string_view::npos) rest = rest.substr(0, sep);
    if (tasks.find(rest) == tasks.end()) tasks.emplace(rest);
    return base::Ok();
  });
  if (!st.ok()) return st.error();
  // Results are the distinct task parts gathered above.
  view.results = static_cast<std::int64_t>(tasks.size());
  return view;
}

}  // namespace

control::StatusSources StatusSourcesOf(const config::AgentOptions& options, RunState& state,
                                       base::WallTime started) {
  control::StatusSources s;
  s.version = control::AgentVersion();
  s.commit = control::BuildCommit();
  if (options.AgentConfig && options.AgentConfig->Base) {
    s.reported_version = config::SnapshotBase(*options.AgentConfig->Base).Version;
  }
  s.started = started;
  s.pid = ::getpid();
  s.audit_log = base::AgentPath(control::kAuditLogPath);

  // Each view copies this shared pointer, so the parts live as long as the views do, even when the
  // dispatcher or heartbeat inside is still unset.
  std::shared_ptr<RunParts> parts = state.parts;
  // Until the broker session is first up there is no dispatcher: start-up is connecting.
  std::string client_id;
  if (options.AgentConfig && options.AgentConfig->Base) {
    client_id = options.AgentConfig->Base->UUID;
  }
  s.broker = [parts, started, client_id]() -> std::optional<control::BrokerView> {
    auto d = parts->Dispatcher();
    if (!d) {
      // The topic is derived only when the configuration names a client id, e.g. `x1` gives
      // `agent/x1`; without one it stays empty.
      return control::BrokerView{"connecting", started, client_id,
                                 client_id.empty() ? "" : "agent/" + client_id};
    }
    auto link = d->BrokerLink();
    // A dispatcher that reports no broker link yields no broker view at all, unlike the connecting
    // view before start-up.
    if (!link) return std::nullopt;
    return control::BrokerView{link->state, link->since, link->client_id, link->topic};
  };
  s.tasks = [parts] {
    std::vector<control::TaskView> tasks;
    auto d = parts->Dispatcher();
    if (!d || !d->storeService()) return tasks;
    const auto ids = d->GetRunningMsgIDs();
    // The ids go into a set once, so each cache entry's lookup is logarithmic.
    const std::set<std::string> running(ids.begin(), ids.end());
    for (const auto& entry : d->storeService()->Cache().Snapshot()) {
      const types::MessageExtend& r = entry.value;
      tasks.push_back({r.MsgKey, r.MsgType, event::EventNameOrCode(r.MsgType),
                       TaskStateName(r.State, running.count(r.MsgKey) > 0), r.State, entry.since});
    }
    return tasks;
  };
  s.queue_length = [parts]() -> std::int64_t {
    auto d = parts->Dispatcher();
    return d ? static_cast<std::int64_t>(d->QueueLength()) : 0;
  };
  s.stored_results = [parts]() -> base::Result<control::StoredResultsView> {
    auto d = parts->Dispatcher();
    // Before start-up ends this is zero counts, not an error; a dispatcher without a store is an
    // error.
    if (!d) return control::StoredResultsView{};
    if (!d->storeService()) return base::Error("no store");
    return CountStoredShards(*d->storeService());
  };
  s.pool = [parts] {
    auto d = parts->Dispatcher();
    return d ? control::PoolView{d->PoolCapacity(), d->PoolRunning()} : control::PoolView{};
  };
  s.policy = [parts]() -> control::Json {
    auto d = parts->Dispatcher();
    return d ? d->PolicyState() : control::Json();
  };
  s.heartbeat = [parts]() -> std::optional<control::HeartbeatView> {
    task::HeartBeat* beat = parts->Heartbeat();
    if (beat == nullptr) return std::nullopt;
    auto last = beat->LastBeat();
    if (!last) return std::nullopt;
    return control::HeartbeatView{last->at, last->ok, last->error};
  };
  return s;
}

std::unique_ptr<control::ControlServer> StartControlSocket(const base::ContextPtr& ctx,
                                                           control::StatusSources sources,
                                                           const log::Logger& logger) {
  control::ServerOptions options;
  options.socket_path = base::AgentPath(control::kSocketPath);
  auto server = control::ControlServer::Start(ctx, options,
                                              control::StatusHandler(std::move(sources)), logger);
  if (!server.ok()) {
    logger.Errorf("control socket not started: {}", server.error().text());
    return nullptr;
  }
  return std::move(server).value();
}

int StatusRun(bool as_json, int audit_lines) {
  const auto path = base::AgentPath(control::kSocketPath);
  std::string request = "status";
  // For example, 20 sends `status audit 20`; 0 or a negative count sends just `status`.
  if (audit_lines > 0) request += " audit " + std::to_string(audit_lines);
  control::AskOutcome asked = control::Ask(path, request, kAskTimeout);
  // Each ask failure maps to its exit status: not running 3, refused 4, anything else 1.
  switch (asked.failure) {
    case control::AskFailure::kNone:
      break;
    case control::AskFailure::kNotRunning:
      std::fprintf(stderr, "oska-agent is not running (%s)\n", asked.error.c_str());
      return kStatusNotRunning;
    case control::AskFailure::kDenied:
      std::fprintf(stderr, "Error: %s (%s)\n", std::string(control::kRefusedText).c_str(),
                   asked.error.c_str());
      return kStatusDenied;
    case control::AskFailure::kOther:
      std::fprintf(stderr, "Error: %s\n", asked.error.c_str());
      return 1;
  }
  // Parsing without exceptions turns malformed text into a discarded value, checked below, instead
  // of throwing.
  control::Json answer = control::Json::parse(asked.answer, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    std::fprintf(stderr, "Error: the agent's answer is not a JSON object\n");
    return 1;
  }
  // Only an object whose sole member is `error` counts as an error answer. An answer that carries
  // an `error` field among other members is printed as status. The refusal text maps to the denied
  // status, as a socket-level refusal does.
  if (auto it = answer.find("error"); it != answer.end() && answer.size() == 1) {
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return text == control::kRefusedText ? kStatusDenied : 1;
  }
  if (as_json) {
    // The replace handler substitutes invalid UTF-8 in strings instead of letting the dump throw.
    std::printf("%s\n",
                answer.dump(-1, ' ', false, control::Json::error_handler_t::replace).c_str());
  } else {
    std::fputs(control::FormatStatusText(answer).c_str(), stdout);
  }
  return 0;
}

}  // namespace oska::commands
