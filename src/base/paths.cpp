/*
 * Builds agent and host paths from two roots, each read from its environment variable on every
 * call with a fixed fallback. Leading slashes are stripped from the joined part so the result
 * stays below the root.
 */
#include "base/paths.h"

#include <cstdlib>
#include <string>

namespace oska::base {

namespace {

std::filesystem::path FromEnv(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable and an empty one both fall back.
  if (v != nullptr && *v != '\0') return std::filesystem::path(v);
  return std::filesystem::path(fallback);
}

std::string_view StripLeadingSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

std::filesystem::path InstallRoot() { return FromEnv(kInstallRootEnv, kDefaultInstallRoot); }

std::filesystem::path AgentPath(std::string_view relative) {
  // Stripping matters because joining an absolute path replaces the left side: InstallRoot() /
  // "/etc/x" would give "/etc/x".
  return InstallRoot() / StripLeadingSlashes(relative);
}

std::filesystem::path RelocateAgentPath(std::string_view path) {
  if (path == kDefaultInstallRoot) return InstallRoot();
  // The '/' check keeps "/opt/oska-agentx" unchanged, while "/opt/oska-agent/etc/a.yaml" becomes
  // InstallRoot() / "etc/a.yaml".
  if (path.size() > kDefaultInstallRoot.size() && path.starts_with(kDefaultInstallRoot) &&
      path[kDefaultInstallRoot.size()] == '/') {
    return AgentPath(path.substr(kDefaultInstallRoot.size()));
  }
  return std::filesystem::path(path);
}

std::filesystem::path HostRoot() { return FromEnv(kHostRootEnv, "/"); }

std::filesystem::path HostPath(std::string_view absolute) {
  return HostRoot() / StripLeadingSlashes(absolute);
}

}  // namespace oska::base
