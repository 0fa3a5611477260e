// The JSON form of the state file and the update information file, shared by the handler and
// CheckAgentUpdate. Pure functions apart from the read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "msg/event/agentupdate/agentupdate.h"

namespace oska::event::agentupdate {

inline constexpr std::size_t kMaxInfoFileBytes = 1 << 20;

base::Result<std::string> ReadInfoFile(const std::filesystem::path& path);
base::Result<agentUpdateInfo> DecodeInfo(std::string_view text);
// Indented with two spaces, keys in file order.
std::string EncodeInfo(const agentUpdateInfo& info);

}  // namespace oska::event::agentupdate
