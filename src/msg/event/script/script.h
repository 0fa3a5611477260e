// The handler of SCRIPT tasks: runs a bash script sent by the server as a chosen user, in a
// chosen directory, with extra environment variables and a time limit, and answers its output,
// exit code and run time.
//
// The script is written to a fresh file in the agent's private script directory, owned by the
// user it runs as, and removed whatever way the run ends. The process runs without a shell in
// between (/bin/bash <file> <params...>), so no task value is ever read as shell text.
//
// A Script object keeps no per-task state and may run several tasks at once (the dispatcher
// runs one at a time). It does not own its Pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/script/script_run.h"
#include "utils/run_as.h"

namespace oska::event::script {

inline constexpr std::int64_t kCodePrepare = 20003;

inline constexpr std::size_t kMaxParams = 10;
inline constexpr std::size_t kMaxParamChars = 1000;  // code points
inline constexpr std::size_t kMaxUserBytes = 256;
inline constexpr std::size_t kMaxDirBytes = 4096;
inline constexpr std::size_t kMaxEnv = 10;

// Readable by the user it runs as (its owner) only: the script may carry secrets.
inline constexpr mode_t kScriptFileMode = 0700;

using tools::ScriptOutcome;
using tools::UserInfo;

// The task body.
struct msgScript {
  std::string Script;                           // script: standard Base64
  std::vector<std::string> Param;               // param
  std::string ExeUser;                          // executeUser; empty: root
  std::string ExeDir;                           // executeDirectory; empty: the agent's own
  std::map<std::string, std::string> EnvParam;  // envParams
  std::int64_t ScriptTime = 0;                  // timeout, seconds
  bool HasParam = false;                        // the request carried a parameter list
  bool HasEnv = false;                          // the request carried environment variables

  static void Decode(FieldReader& body, msgScript& out);
};

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{SCRIPT, &New, ConflictRule::UnlessAlone()};

// The process is started through the runner of its HandlerDeps (Launch).
class Script : public TaskHandler<msgScript> {
 public:
  explicit Script(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

  // Runs one script; the first failing check answers at once. `parent` ends the run early
  // (shutdown); the time limit of `timeout` seconds covers everything from the first check on.
  ScriptOutcome ScriptExec(const log::Logger& logger, const base::ContextPtr& parent,
                           const std::string& script, const std::vector<std::string>* params,
                           const std::string& user, const std::string& directory,
                           const std::map<std::string, std::string>* environment,
                           std::int64_t timeout);

 protected:
  Answer Run(const Task& task, msgScript& m) override;
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

// The steps of a run, each usable on its own. A refused check is an Error carrying the code and
// text the answer reports.

// At most 10 parameters of at most 1000 code points each.
base::Status checkParam(const std::vector<std::string>& params);
// At most 4096 bytes, and an existing directory.
base::Status checkExeDir(const std::string& directory);
// Empty means root. Too long, not a plain user name, or not in the user database fails.
base::Result<UserInfo> checkUser(const std::string& user);
// At most 10 variables, each with a plain name.
base::Status checkEnv(const std::map<std::string, std::string>& environment);
// The agent's environment with `extra` put in place of entries of the same name. For a user
// other than root, HOME, USER and LOGNAME name that user, and the agent's own configuration
// overrides ("OSKA-AGENT_..."; they may carry the broker password) are left out.
std::vector<std::string> mergeEnv(char** inherited, const std::map<std::string, std::string>& extra,
                                  const UserInfo* user = nullptr);
base::Result<std::string> decodeScript(const std::string& text, const log::Logger& logger);
// Writes `script` through `files` to a new file in `directory` (made private when needed)
// with mode 0700; nothing is left on failure.
base::Result<std::filesystem::path> prepareTempScript(HostFiles& files, const std::string& script,
                                                      const std::filesystem::path& directory,
                                                      const log::Logger& logger);
base::Status setUserOwnership(const std::filesystem::path& path, const UserInfo& user,
                              const log::Logger& logger);
// /bin/bash <path> <params...> as `user` (with its groups), in `directory` when given.
base::Result<utils::LaunchPlan> buildCommand(const std::filesystem::path& path,
                                             const std::vector<std::string>& params,
                                             const UserInfo& user, const std::string& directory,
                                             std::vector<std::string> environment);
// The answer of a run that did not exit 0: a time-out when `limit` has ended, else a failure.
ScriptOutcome handleCommandResult(const tools::TimedLaunch& launch, const base::ContextPtr& limit,
                                  const log::Logger& logger);

}  // namespace oska::event::script
