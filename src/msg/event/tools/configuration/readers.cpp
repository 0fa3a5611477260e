/*
 * Reads the configuration catalogue's files into flat maps of setting name to text.
 * readStringByPath loads a whole file and splits it into lines, and each Get* reader skips
 * comments and turns lines into keys in the way of its file kind. ConfigScan resolves each
 * catalogue path below the host root, calls the readers in a fixed order, and ends with the output
 * of "sysctl -a". Readers that return ConfigRead report failures in status, which ConfigScan adds
 * to its collector while still keeping their maps; the map-only readers can only log.
 */
#include "msg/event/tools/configuration/readers.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/tools/configuration/text.h"

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;
using text::Contains;
using text::Fields;
using text::IsComment;
using text::JoinWords;
using text::Trim;

// A line with its line end may hold this many bytes.
constexpr size_t kMaxLine = 65536;
// The INI reader reads a line into a buffer of 200 bytes and would cut a longer one in two.
constexpr size_t kMaxIniLine = 198;
// Time limit handed to RunCmdSysctl for "sysctl -a".
constexpr std::int64_t kSysctlSeconds = 30;

// Only checks that stat succeeds on the path; the error carries the errno text.
base::Status Examine(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", path.string(), base::ErrnoText(errno)));
  }
  return base::Ok();
}

// Reads in 16 KiB chunks until end of file. EINTR repeats the read; any other error drops what was
// read.
base::Result<std::string> ReadWhole(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Error(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  }
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return base::Error(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
    }
  }
}

// Callback of the INI library: keeps entries of the "Manager" section only, a repeated name
// overwriting the earlier one. Returning 1 lets parsing go on.
int CollectManager(void* user, const char* section, const char* name, const char* value) {
  if (std::string_view(section) == "Manager") {
    (*static_cast<ConfigMap*>(user))[name] = value;
  }
  return 1;
}

}  // namespace

std::vector<std::string> readStringByPath(const fs::path& path, const log::Logger& log) {
  std::vector<std::string> lines;
  auto data = ReadWhole(path);
  if (!data.ok()) {
    log.Errorf("{}", data.error().text());
    return lines;
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A line of 65536 bytes or more, not counting its "\n", stops reading; the lines before it are
    // still returned.
    if (line.size() >= kMaxLine) {
      log.Errorf("read {}: line {} is longer than {} bytes", path.string(), lines.size() + 1,
                 kMaxLine);
      return lines;
    }
    // Dropping one trailing "\r" makes CRLF files give the same lines as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // A final "\n" leaves rest empty, so it adds no empty line: "a\n\nb\n" gives "a", "", "b".
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

ConfigRead GetRecordConfig(const fs::path& path, const log::Logger& log) {
  ConfigRead out;
  if (auto st = Examine(path); !st.ok()) {
    out.status = st;
    return out;
  }
  for (const std::string& raw : readStringByPath(path, log)) {
    std::string line = text::ReplaceTabs(raw);
    std::erase(line, '\n');
    if (IsComment(line)) continue;
    std::vector<std::string> words = Fields(line);
    if (words.size() < 4) continue;
    // Key is the first three words joined by single spaces, value the last word: "* soft nofile
    // 1024" gives "* soft nofile" → "1024". A later line with the same key overwrites.
    out.values[words[0] + " " + words[1] + " " + words[2]] = words.back();
  }
  return out;
}

ConfigRead GetIniConfig(const fs::path& path, const log::Logger& log) {
  ConfigRead out;
  std::vector<std::string> lines = readStringByPath(path, log);
  // An empty or unreadable file gives an empty map with an OK status.
  if (lines.empty()) return out;
  std::string document;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = Trim(line);
    // Comments mean nothing to the reader; only their length could trouble it.
    if (!trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';')) line = "#";
    // One overlong line fails the whole read, leaving values empty.
    if (line.size() > kMaxIniLine) {
      out.status = base::Error(fmt::format("parse {}: line {} is longer than {} bytes",
                                           path.string(), i + 1, kMaxIniLine));
      return out;
    }
    // Joining with "\n" keeps the library's line numbers equal to the file's, so a positive rc
    // names the file's line. A negative rc is a failure of the library itself.
    if (i > 0) document.push_back('\n');
    document.append(line);
  }
  ConfigMap manager;
  int rc = ::ini_parse_string(document.c_str(), &CollectManager, &manager);
  if (rc != 0) {
    out.status = base::Error(
        rc > 0 ? fmt::format("parse {}: syntax error on line {}", path.string(), rc)
               : fmt::format("parse {}: the INI reader failed ({})", path.string(), rc));
    return out;
  }
  // Values are kept only when parsing succeeded.
  out.values = std::move(manager);
  return out;
}

ConfigRead GetEqualConfig(const fs::path& path, const log::Logger& log) {
  ConfigRead out;
  // A missing file is logged at debug level and gives an empty map with an OK status.
  if (auto st = Examine(path); !st.ok()) {
    log.Debugf("{}", st.error().text());
    return out;
  }
  for (const std::string& raw : readStringByPath(path, log)) {
    if (IsComment(raw)) continue;
    // The trimmed line is split at every "="; the pieces after the first are rejoined with
    // JoinWords as the value. A repeated key gets the new value appended after a space.
    std::vector<std::string> pieces = text::SplitAll(Trim(raw), '=');
    if (pieces.size() < 2) continue;
    std::string value = JoinWords(pieces, 1);
    auto [it, inserted] = out.values.try_emplace(pieces[0], value);
    if (!inserted) it->second += " " + value;
  }
  return out;
}

ConfigRead GetGrub(const fs::path& path, const fs::path& proc_version, const log::Logger& log) {
  ConfigRead out;
  // Present in every answer, even when the file is missing; the grub writer skips this name.
  out.values["vmlinuz"] = "";
  if (auto st = Examine(path); !st.ok()) {
    log.Debugf("{}", st.error().text());
    return out;
  }
  std::vector<std::string> lines = readStringByPath(path, log);
  auto version = ReadWhole(proc_version);
  if (!version.ok()) {
    out.status = version.error();
    return out;
  }
  std::vector<std::string> words = Fields(*version);
  // The release is the third word of /proc/version: "Linux version 5.14.0 …" gives the search
  // "/vmlinuz-5.14.0". With fewer than three words the map holds only "vmlinuz", with an OK
  // status.
  if (words.size() < 3) return out;
  const std::string search = "/vmlinuz-" + words[2];
  for (const std::string& line : lines) {
    if (IsComment(line) || !Contains(line, search)) continue;
    for (const std::string& word : Fields(line)) {
      size_t eq = word.find('=');
      // Words without "=", such as the image path, are skipped. Each other word splits at its
      // first "=", so "root=UUID=ab" gives root → "UUID=ab", and later lines overwrite.
      if (eq == std::string::npos) continue;
      out.values[std::string(Trim(std::string_view(word).substr(0, eq)))] =
          std::string(Trim(std::string_view(word).substr(eq + 1)));
    }
  }
  return out;
}

ConfigMap GetCommonConfig(const fs::path& path, const log::Logger& log) {
  ConfigMap out;
  for (const std::string& raw : readStringByPath(path, log)) {
    std::string_view line = Trim(raw);
    if (IsComment(line)) continue;
    std::vector<std::string> words = Fields(line);
    std::string value = JoinWords(words, 1);
    // Key is the first word and the value the remaining words; a repeated keyword gets the new
    // value appended after a space.
    auto [it, inserted] = out.try_emplace(words[0], value);
    if (!inserted) it->second += " " + value;
  }
  return out;
}

ConfigMap GetProfile(const fs::path& path, const log::Logger& log) {
  ConfigMap out;
  std::vector<std::string> lines = readStringByPath(path, log);
  // This start makes the loop below run zero times, so a profile without "done" or "fi" gives an
  // empty map. Both words match as substrings anywhere in a line.
  size_t start = lines.size() + 1;  // none found
  for (size_t i = lines.size(); i-- > 0;) {
    if (!IsComment(lines[i]) && (Contains(lines[i], "done") || Contains(lines[i], "fi"))) {
      start = i + 1;
      break;
    }
  }
  for (size_t i = start; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (IsComment(line)) continue;
    std::string key;
    std::string value;
    // Split at the first "=", so "export TMOUT=600" gives "export TMOUT" → "600". Without "=", the
    // first word is the key: "umask 027" gives umask → "027". Later lines overwrite.
    if (size_t eq = line.find('='); eq != std::string::npos) {
      key = Trim(std::string_view(line).substr(0, eq));
      value = Trim(std::string_view(line).substr(eq + 1));
    } else {
      std::vector<std::string> words = Fields(line);
      if (words.empty()) continue;
      key = words[0];
      value = JoinWords(words, 1);
    }
    out[key] = std::string(Trim(value));
  }
  return out;
}

ConfigMap GetPam(const fs::path& path, const log::Logger& log) {
  ConfigMap out;
  std::vector<std::string> lines = readStringByPath(path, log);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The key runs up to and including ".so", or is the line's first two bytes when ".so" is
    // absent. "auth required pam_env.so arg" gives "auth required pam_env.so".
    if (IsComment(line) || !Contains(line, "so")) continue;
    size_t so = line.find(".so");
    std::string_view head = so == std::string::npos ? std::string_view(line).substr(0, 2)
                                                    : std::string_view(line).substr(0, so + 3);
    // Single spaces separate the key's words; a tab stays part of its word.
    std::vector<std::string> pieces = text::SplitAll(head, ' ');
    std::erase(pieces, std::string());
    std::string key(Trim(JoinWords(pieces)));
    std::string value;
    if (i + 1 < lines.size()) {
      std::string_view next = Trim(lines[i + 1]);
      // The value is the next line's words only when that line is not empty, not "#", and contains
      // "so"; otherwise it is empty.
      if (!next.empty() && next != "#" && Contains(next, "so")) value = JoinWords(Fields(next));
    }
    out[key] = value;
  }
  return out;
}

ConfigMap getKernelConfigByString(std::string_view output) {
  ConfigMap out;
  for (const std::string& raw : text::SplitAll(output, '\n')) {
    if (raw.empty()) continue;
    std::string_view line = Trim(raw);
    size_t eq = line.find('=');
    // "net.ipv4.ip_forward = 0" gives net.ipv4.ip_forward → "0"; lines without "=" are skipped.
    if (eq == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    auto [it, inserted] = out.try_emplace(key, value);
    if (!inserted) it->second += ", " + value;
  }
  return out;
}

ErrorCollector ConfigScan(const ConfigHost& host, SystemConfig& out) {
  ErrorCollector errors;
  const log::Logger& log = host.log;
  // at throws std::out_of_range when the table lacks the item.
  auto path = [&](const std::map<std::string, AppInfo>& table, const char* item) {
    return host.Resolve(table.at(item).Path);
  };
  // The values are moved in even when the status is an error.
  auto keep = [&](ConfigRead read, ConfigMap& into) {
    if (!read.status.ok()) errors.Add(read.status.error());
    into = std::move(read.values);
  };

  keep(GetRecordConfig(path(appConfigMap, "limits"), log), out.AppsConfig.LimitsConfig);
  keep(GetIniConfig(path(appConfigMap, "systemd"), log), out.AppsConfig.SystemConfig);
  keep(GetEqualConfig(path(appConfigMap, "vsftp"), log), out.AppsConfig.VsftpConfig);
  keep(GetGrub(path(appConfigMap, "grub"), host.Resolve("/proc/version"), log),
       out.AppsConfig.GrubConfig);
  // Failures of these readers are only logged and never reach the collector.
  out.SecurityConfig.SshdConfig = GetCommonConfig(path(securityConfigMap, "sshd"), log);
  out.SecurityConfig.LoginConfig = GetCommonConfig(path(securityConfigMap, "login"), log);
  out.SecurityConfig.ProfileConfig = GetProfile(path(securityConfigMap, "profile"), log);
  out.SecurityConfig.SysAuthConfig = GetPam(path(securityConfigMap, "system-auth"), log);
  out.SecurityConfig.PassAuthConfig = GetPam(path(securityConfigMap, "password-auth"), log);

  utils::CmdResult sysctl = host.runner->RunCmdSysctl(host.ctx, "sysctl -a", kSysctlSeconds);
  if (sysctl.error) {
    errors.Add(*sysctl.error);
    // On a failed sysctl its output is cleared, so KernelConfig is left empty rather than partly
    // filled.
    sysctl.std_out.clear();
  }
  out.KernelConfig = getKernelConfigByString(sysctl.std_out);
  return errors;
}

}  // namespace oska::event::tools
