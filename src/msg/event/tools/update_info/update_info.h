// The record an agent update leaves for the agent that starts after it: the state file of the
// update handler and the update information file that the version report reads once after the
// restart hold the same four texts in the same JSON form. Pure functions apart from the read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "msg/event/host_files.h"

namespace oska::event::tools {

inline constexpr std::string_view kUpdateInfoFile = "var/log/update_info.txt";
inline constexpr std::size_t kMaxInfoFileBytes = 1 << 20;

// The state file, and the update information file of the version report: the same four texts.
struct agentUpdateInfo {
  std::string messageId;
  std::string currentVersion;  // version-release-architecture before the update
  std::string preScriptsStdout;
  std::string postScripts;
};
using V2InfoUpdate = agentUpdateInfo;

base::Result<std::string> ReadInfoFile(const std::filesystem::path& path);
base::Result<agentUpdateInfo> DecodeInfo(std::string_view text);
// The record in the file at `path`, read and decoded; a failure is logged on `logger` as
// "读取文件错误:..." or "解析JSON错误:...".
base::Result<agentUpdateInfo> ReadInfo(const log::Logger& logger,
                                       const std::filesystem::path& path);
// Indented with two spaces, keys in file order.
std::string EncodeInfo(const agentUpdateInfo& info);

// Reads and deletes (through `files`) var/log/update_info.txt below `agent_root`: the record
// (empty when there is no file), or why it could not be read. One caller at a time in the
// process.
base::Result<V2InfoUpdate> CheckAgentUpdate(HostFiles& files, const log::Logger& logger,
                                            const std::filesystem::path& agent_root);

}  // namespace oska::event::tools
