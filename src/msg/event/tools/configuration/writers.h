// The writers behind the configuration write tasks: a request names, per catalogue group, the
// items and the settings each must hold, and the kernel parameters. Each item's file is backed
// up, rewritten by its parser and replaced atomically, and its follow-up command is run; kernel
// parameters go to /etc/sysctl.conf and are loaded with sysctl -p.
//
// Host paths are reached below the host root; a symbolic link is followed inside that root and
// its target replaced, the link staying as it is. The replacement is a rename, so the file is
// always either the old or the new one; a file with several hard links keeps its other names on
// the old content (they become copies), the catalogue's name gets the new one.
//
// No shared state besides the read-only catalogue; two writes of the same file at once are kept
// apart by the handlers' conflict rules, not here.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "msg/event/tools/configuration/catalogue.h"

namespace oska::event::tools {

// Success and failure texts, in the order the items were handled.
struct WriteOutcome {
  std::vector<std::string> successes;
  std::vector<std::string> failures;
};

// Writes the request's "app", "security" and "kernel" members; other members are ignored.
WriteOutcome WriteAllConfig(const ConfigHost& host, const nlohmann::json& request);
WriteOutcome processAppConfig(const ConfigHost& host, const nlohmann::json& group);
WriteOutcome processSecurityConfig(const ConfigHost& host, const nlohmann::json& group);
WriteOutcome processKernelConfig(const ConfigHost& host, const nlohmann::json& group);

// Backs up, rewrites and replaces the file at host path `path` with the parser of kind
// `parser` (an unknown kind writes as "common"), then runs `check` with the file's path when it
// is not empty (on its failure the file is put back as it was and the item fails), then `cmd`
// when it is not empty.
base::Status WriteSingleConfig(const ConfigHost& host, const std::string& path,
                               const std::string& parser, const std::string& cmd,
                               const nlohmann::json& settings, const std::string& check = "");

// Sets the parameters in /etc/sysctl.conf and loads the file.
base::Status WriteKernelConfig(const ConfigHost& host, const Settings& parameters);

// The host path to write for catalogue path `path`: the path itself must exist; a grub.cfg
// path is moved to the release's boot directory.
base::Result<std::string> checkGrubPath(const ConfigHost& host, const std::string& path);

// Copies the file at `source` (a real path) to "<name>.<YYYYmmddHHMMSS>" beside `name` (a
// real path; `source` itself unless a link led there), with the source's mode and owner, and
// keeps at most ten such copies per name by removing the oldest one. Every directory, copy and
// removal goes through the host's files.
base::Status BackupFile(const ConfigHost& host, const std::filesystem::path& name,
                        const std::filesystem::path& source);
base::Status BackupFile(const ConfigHost& host, const std::filesystem::path& path);

base::Result<Lines> ReadLines(const std::filesystem::path& path);
// Replaces the file with the lines, atomically, keeping its mode and owner.
base::Status WriteLines(HostFiles& files, const std::filesystem::path& path, const Lines& lines);
// False only when the file is known to be absent.
bool PathExists(const std::filesystem::path& path);

}  // namespace oska::event::tools
