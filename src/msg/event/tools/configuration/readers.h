// Readers of the catalogue's files: each turns one file kind into a flat map of setting name to
// text value, the key being the name the matching writer takes for the same line. ConfigScan
// reads the whole catalogue and the kernel parameters into one SystemConfig.
//
// Readers take the file's real path (below the host root) and keep no state; any number of
// threads may call them. Nothing here changes a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "msg/event/tools/configuration/catalogue.h"

namespace oska::event::tools {

// A reader's answer: the map and, where the reader reports one, the error beside it.
struct ConfigRead {
  ConfigMap values;
  base::Status status;
};

// The lines of `path` without their line ends ("\r\n" counts as one). An unreadable file, or
// a line of more than 64 KiB, is logged at error level; the lines read until then are returned.
std::vector<std::string> readStringByPath(const std::filesystem::path& path,
                                          const log::Logger& log);

// limits.conf: "domain type item" to the last word of each line of four or more words. A
// missing file is an error.
ConfigRead GetRecordConfig(const std::filesystem::path& path, const log::Logger& log);
// The [Manager] section of an INI file (systemd's system.conf). A parse error is an error; a
// missing or empty file gives an empty map.
ConfigRead GetIniConfig(const std::filesystem::path& path, const log::Logger& log);
// key=value lines (vsftpd.conf); repeated keys accumulate. Never an error.
ConfigRead GetEqualConfig(const std::filesystem::path& path, const log::Logger& log);
// The name=value words of the boot entry of the running kernel, whose release is read from
// `proc_version` ("/proc/version" below the host root). "vmlinuz" is always present.
ConfigRead GetGrub(const std::filesystem::path& path, const std::filesystem::path& proc_version,
                   const log::Logger& log);
// "keyword values..." lines (sshd_config, login.defs); repeated keywords accumulate.
ConfigMap GetCommonConfig(const std::filesystem::path& path, const log::Logger& log);
// The settings after the last "done" or "fi" of a shell profile.
ConfigMap GetProfile(const std::filesystem::path& path, const log::Logger& log);
// PAM stack: each module line's "type control module.so" to the line that follows it.
ConfigMap GetPam(const std::filesystem::path& path, const log::Logger& log);
// The output of "sysctl -a"; a repeated name gets its values joined by ", ".
ConfigMap getKernelConfigByString(std::string_view text);

// Reads the whole catalogue and the kernel parameters into `out`, every field filled also when
// some steps fail; each failure is in the collector.
ErrorCollector ConfigScan(const ConfigHost& host, SystemConfig& out);

}  // namespace oska::event::tools
