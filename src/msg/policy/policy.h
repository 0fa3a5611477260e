// The host's own task policy: etc/policy.yaml under the install root, written by the host's
// administrator, lists the task types this host refuses whatever the server sends:
//
//   deny: [SCRIPT, AGENTUNINSTALL, REPOMIRROR]
//
// No file refuses nothing. A file that cannot be read or parsed, a key other than `deny`, a
// `deny` that is not a list of type names, or a name the message-type table does not know
// refuses every task: a policy the agent cannot understand must not be read as "allow".
// Type names match without regard to case.
//
// LocalPolicy is the policy in force: read at start and again whenever the file changes (a
// write, a replacement by rename, a removal), without a restart. Every change of its state is
// logged once on the agent log.
//
// Thread-safety: every member of LocalPolicy may be called from any thread; the state is
// replaced as a whole, so a check sees the old policy or the new one, never a mix. Ownership:
// LocalPolicy owns its watcher thread; StopWatch or the destructor joins it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "log/logger.h"

namespace oska::policy {

// The policy file under the install root.
inline constexpr std::string_view kPolicyPath = "etc/policy.yaml";
// The code of the answer to a refused task: the agent's general failure.
inline constexpr std::int64_t kRefusalCode = 20001;
// Larger policy files are refused as unreadable.
inline constexpr std::size_t kMaxPolicyBytes = 64 * 1024;

// What one reading of the policy file found.
struct PolicyState {
  bool present = false;              // the file exists
  std::optional<std::string> error;  // why it cannot be used: every task is refused
  std::set<std::int64_t> deny;       // the refused type codes (empty on an error)

  bool RefusesAll() const { return error.has_value(); }
  bool Refuses(std::int64_t type) const { return RefusesAll() || deny.count(type) > 0; }
  // {"path":..., "present":bool, "ok":bool, "error":text (when not ok), "deny":[names],
  //  "refusesAll":bool}
  nlohmann::ordered_json ToJson(const std::filesystem::path& path) const;

  friend bool operator==(const PolicyState&, const PolicyState&) = default;
};

// The policy written in `text` (the file exists).
PolicyState ParsePolicy(std::string_view text);
// The policy in the file at `path`; a missing file is a policy that refuses nothing.
PolicyState LoadPolicy(const std::filesystem::path& path);

// The result text of a task of `type` refused under `state`:
//   "task type SCRIPT is refused by this host's policy (etc/policy.yaml)"
//   "task type SCRIPT is refused: this host's policy (etc/policy.yaml) is not valid, so every
//    task is refused"
std::string RefusalText(std::int64_t type, const PolicyState& state);

class LocalPolicy {
 public:
  // The policy of `file` (not read yet: until Reload it refuses nothing).
  LocalPolicy(std::filesystem::path file, log::Logger agent_log);
  ~LocalPolicy();
  LocalPolicy(const LocalPolicy&) = delete;
  LocalPolicy& operator=(const LocalPolicy&) = delete;

  // Reads the file now; logs the new state when it differs from the one in force.
  void Reload();
  // Starts following the file: every change to it is read at once. The reason when the watch
  // cannot be set up (the policy read so far stays in force).
  base::Status Watch();
  // Stops following the file and joins the watcher. Idempotent.
  void StopWatch();

  // The result text when a task of `type` must be refused now; nothing when it may run.
  std::optional<std::string> Refusal(std::int64_t type) const;
  // The state in force, as PolicyState::ToJson gives it.
  nlohmann::ordered_json State() const;
  // Readings done so far (Reload calls, by hand or by the watch).
  std::uint64_t Readings() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  class Watcher;

  const std::filesystem::path file_;
  const log::Logger agentLog_;
  mutable base::Mutex mu_;
  std::shared_ptr<const PolicyState> state_ GUARDED_BY(mu_);
  std::uint64_t readings_ GUARDED_BY(mu_) = 0;
  // Serialises readings, so that two of them never log out of order.
  base::Mutex reload_mu_;
  base::Mutex watch_mu_;
  std::unique_ptr<Watcher> watcher_ GUARDED_BY(watch_mu_);
};

}  // namespace oska::policy
