// What the configuration tasks (scan for a diff, write, write with a reboot reminder) share:
// the request body, the scan-then-write step, the content text of a write, and the task-time
// file that tells the reboot reminders a change waits for a reboot.
//
// Pure functions over a ConfigHost; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/answer.h"
#include "msg/event/body.h"
#include "msg/event/tools/configuration/catalogue.h"
#include "msg/event/tools/configuration/writers.h"

namespace oska::event::tools {

inline constexpr std::int64_t kConfigCodeOk = kCodeOK;
inline constexpr std::int64_t kConfigCodeFailed = kCodeFailed;
inline constexpr std::int64_t kConfigCodeBadBody = 20402;

// The reminder files below the install root, and the form of the time they hold.
inline constexpr std::string_view kConfigTaskTimeFile = "var/task.tm";
inline constexpr std::string_view kPkgTaskTimeFile = "var/pkg_task.tm";
inline constexpr const char* kTaskTimeFormat = "%Y%m%d%H%M%S";

// The answer of a configuration task before it is encoded.
struct ConfigOutcome {
  std::string content;
  std::int64_t code = kConfigCodeOk;
  SystemConfig data;
};

// The request of a configuration write: the task body as a JSON object (null counts as an
// empty one); anything else does not decode.
struct WriteRequest {
  nlohmann::json settings = nlohmann::json::object();
  static void Decode(FieldReader& body, WriteRequest& out);
};

// The answer to a body that is no write request: 20402 "解析JSON出错<reason>:".
Answer BadWriteRequest(const base::Error& error);

// The whole of a configuration write task: ScanThenWrite, then `after_write` (when the write
// ran; its failure becomes the answer's 20001 and text), answered with the state from before
// the write as data.
Answer RunConfigWrite(const ConfigHost& host, const nlohmann::json& request,
                      const log::Logger& logger, std::string_view res_prefix,
                      const std::function<base::Status()>& after_write = {});

// "Success : \n<successes joined by "; ">\nFailure : \n<failures joined by "; ">".
std::string WriteContent(const WriteOutcome& outcome);

// Scans the catalogue; when every read succeeded, writes the request and answers the state
// from before the write with the content of the write (logged at debug level after
// `res_prefix`, "write config res: "). When a read failed nothing is written: 20001 with the
// failures. `written` tells whether the write ran.
ConfigOutcome ScanThenWrite(const ConfigHost& host, const nlohmann::json& request,
                            const log::Logger& logger, std::string_view res_prefix,
                            bool* written = nullptr);

// `when` as the 14 digits of local time the task-time files hold.
std::string TaskTimeText(base::WallTime when);

// Replaces the task-time file `path` with the time `when` and a line end, atomically, readable
// by the agent only; its directory is made when missing.
base::Status WriteTaskTime(HostFiles& files, const std::filesystem::path& path,
                           base::WallTime when);

}  // namespace oska::event::tools
