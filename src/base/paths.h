// Fixed locations. Everything the agent owns lives under one install root, /opt/oska-agent unless
// OSKA_AGENT_HOME moves it; host files (/etc, /proc, /sys, /dev/pts) are reached through a host
// root, / unless OSKA_HOST_ROOT moves it. Both are read on every call so that tests and child
// processes see the current environment.
#pragma once

#include <filesystem>
#include <string_view>

namespace oska::base {

inline constexpr std::string_view kDefaultInstallRoot = "/opt/oska-agent";
inline constexpr std::string_view kInstallRootEnv = "OSKA_AGENT_HOME";
inline constexpr std::string_view kHostRootEnv = "OSKA_HOST_ROOT";

std::filesystem::path InstallRoot();
// A path below the install root, e.g. AgentPath("etc/agent.yaml").
std::filesystem::path AgentPath(std::string_view relative);
// Maps a fixed agent location written as an absolute default path ("/opt/oska-agent/...") to
// the current install root; other paths are returned unchanged.
std::filesystem::path RelocateAgentPath(std::string_view path);

std::filesystem::path HostRoot();
// A host file, e.g. HostPath("/etc/os-release").
std::filesystem::path HostPath(std::string_view absolute);

}  // namespace oska::base
