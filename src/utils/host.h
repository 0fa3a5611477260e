// Host identification: the OS release text, the processor architecture and count, and two small
// text and file tests. Host files are read below the host root (base::HostPath), so tests and
// local runs can point the agent at a prepared tree.
//
// Thread-safety: no shared state; all functions may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "utils/command_runner.h"

namespace oska::utils {

// The release used to pick packages and repositories: "V7(SP2)" from /etc/.productinfo,
// "CentOS7" from a CentOS or Red Hat release file, "V10(SP1)" when a file is there but tells
// nothing. Error "系统版本文件路径不存在" when neither file exists.
base::Result<std::string> GetOsRelease();
// The same with the release files read below `host_root` instead of the process's host root.
base::Result<std::string> GetOsRelease(const std::filesystem::path& host_root);

// "CentOS" and the major release of a CentOS or Red Hat release line; empty for other lines.
std::string versionPrefix(std::string_view line);

// "x86_64" when `arch` mentions x86, "aarch64" otherwise.
base::Result<std::string> GetOsArch();
// The same, with `arch` run through `runner` under `ctx`.
base::Result<std::string> GetOsArch(CommandRunner& runner, const base::ContextPtr& ctx);

// The number of "processor" lines of /proc/cpuinfo.
base::Result<int> GetCupNum();

// True when `path` exists and is not a directory; false when it cannot be examined.
bool FileExists(const std::string& path);

// True when every character of the UTF-8 text is a Unicode decimal digit; true for "".
bool isDigit(std::string_view text);

}  // namespace oska::utils
