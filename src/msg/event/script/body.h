// The request body of a script task and the answer built from a run, kept apart from the host
// work so that both can be read and tested on their own.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/message.h"
#include "types/pool.h"

namespace oska::event::script {

struct msgScript {
  std::string Script;                           // script: standard Base64
  std::vector<std::string> Param;               // param
  std::string ExeUser;                          // executeUser; empty: root
  std::string ExeDir;                           // executeDirectory; empty: the agent's own
  std::map<std::string, std::string> EnvParam;  // envParams
  std::int64_t ScriptTime = 0;                  // timeout, seconds
  bool HasParam = false;                        // the request carried a parameter list
  bool HasEnv = false;                          // the request carried environment variables
};

struct Decoded {
  msgScript body;
  std::optional<base::Error> error;
};
Decoded DecodeMsgScript(std::string_view body);

// What a run of a script answers.
struct ScriptOutcome {
  std::string content;
  std::int64_t code = 0;
  std::string std_out;
  std::string std_err;
  std::int64_t runtime_ms = 0;
  std::int64_t exit_code = 0;
};

// The JSON of the Result for `record`: code and content from the run, its output as data, the
// agent's UUID from the configuration (empty when there is none).
std::string EncodeResult(const ScriptOutcome& run, const types::IEventPool* pool,
                         const types::MessageExtend& record, std::int64_t type);

}  // namespace oska::event::script
