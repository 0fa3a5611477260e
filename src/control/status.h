// What `oska-agent status` shows: the status object the running agent builds from its parts, the
// requests its control socket understands, the tail of the audit log, and the text form the
// command prints.
//
// The agent's parts are reached through StatusSources, a bundle of read-only views filled in by
// whoever starts the control socket; an empty view leaves its section out, so a part that is not
// running (or not built yet) costs nothing here.
//
// Thread-safety: the functions are pure apart from the views they call and the audit file they
// read; the views must be safe to call from the control socket's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "control/control_socket.h"
#include "log/audit.h"

namespace oska::control {

using Json = nlohmann::ordered_json;

// The audit log below the install root.
inline constexpr std::string_view kAuditLogPath = log::kAuditLogPath;
// The most audit lines one request may ask for.
inline constexpr int kMaxAuditLines = 1000;
// The most tasks one answer lists; the total is given besides.
inline constexpr std::size_t kMaxListedTasks = 500;

struct BrokerView {
  std::string state;  // "connecting", "connected", "stopped"
  base::WallTime since;
  std::string client_id;
  std::string topic;
};

struct TaskView {
  std::string id;
  std::int64_t type = 0;
  std::string type_name;
  std::string state;  // "running", "waiting", ...
  std::int64_t state_code = 0;
  base::WallTime since;  // when the task entered the running cache
};

struct StoredResultsView {
  std::int64_t results = 0;  // tasks with result shards still stored
  std::int64_t shards = 0;
};

struct HeartbeatView {
  base::WallTime at;
  bool ok = false;
  std::string error;
};

struct PoolView {
  int capacity = 0;
  int running = 0;
};

struct StatusSources {
  base::Clock* clock = &base::SystemClock();
  std::string version;           // this build's version
  std::string commit;            // this build's commit
  std::string reported_version;  // the agent_version the configuration reports to the server
  base::WallTime started;        // when the agent process started
  std::int64_t pid = 0;

  std::function<std::optional<BrokerView>()> broker;
  std::function<std::vector<TaskView>()> tasks;
  std::function<std::int64_t()> queue_length;
  std::function<base::Result<StoredResultsView>()> stored_results;
  // Nothing before the first beat has ended.
  std::function<std::optional<HeartbeatView>()> heartbeat;
  std::function<PoolView()> pool;
  // The local task policy as it stands; the "policy" section is left out while this is empty.
  std::function<Json()> policy;

  // The audit log whose tail `status audit N` sends.
  std::filesystem::path audit_log;
};

// One parsed request line: "status" or "status audit N".
struct StatusRequest {
  int audit_lines = 0;  // 0: no audit section
};

// The request in `line`, or the error an answer carries.
base::Result<StatusRequest> ParseRequest(std::string_view line);

// The last `n` lines of the file at `path`, oldest first, without their newlines. A missing
// file has no lines. Reads at most a bounded number of bytes from the end.
base::Result<std::vector<std::string>> ReadAuditTail(const std::filesystem::path& path, int n);

// The status object. Keys, in order: agent, broker, tasks, tasks_total, queue, results,
// heartbeat, pool, policy (only with a provider), audit (only when asked for).
Json BuildStatus(const StatusSources& sources, const StatusRequest& request);

// The control socket's handler: parses the line and answers the status or an error object.
RequestHandler StatusHandler(StatusSources sources);

// The human-readable form of a status object, as `oska-agent status` prints it.
std::string FormatStatusText(const Json& status);

// "2m05s", "3h10m", "4d2h": a duration in seconds for people.
std::string HumanDuration(std::int64_t seconds);

}  // namespace oska::control
