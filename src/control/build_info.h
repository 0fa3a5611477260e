// What this build is: the agent's version, the commit it was built from and the versions of the
// libraries that matter on a host, for `oska-agent --version` and the status.
//
// Constant data and pure functions; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace oska::control {

// The version of this build ("0.1.0").
std::string AgentVersion();
// The commit this build was configured from; "unknown" outside a git tree.
std::string BuildCommit();
// Library name and version, in a fixed order: OpenSSL, Paho C, Paho C++, LevelDB.
std::vector<std::pair<std::string, std::string>> LibraryVersions();
// The text `oska-agent --version` prints.
std::string VersionText();

}  // namespace oska::control
