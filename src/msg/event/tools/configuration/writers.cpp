/*
 * Writes requested settings into host configuration files. WriteAllConfig sends each request group
 * either to ProcessGroup or to the kernel writer, and these record one success or failure text per
 * item. WriteSingleConfig resolves the path, backs the file up and reads it into lines, then lets
 * the item's parser produce new lines and replaces the file. It then runs the check command,
 * restoring the lines it read if the check fails, and finally the follow-up command.
 * WriteKernelConfig edits sysctl.conf line by line and loads it. The read and write helpers at the
 * end keep each line's own line end, so lines rejoin byte for byte.
 */
#include "msg/event/tools/configuration/writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/posix.h"
#include "msg/event/tools/configuration/parsers.h"
#include "msg/event/tools/configuration/text.h"
#include "utils/cmd.h"

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;
using text::Render;
using text::Trim;

// Time limit, in seconds, for every check, follow-up and sysctl command run here.
constexpr std::int64_t kCommandSeconds = 30;
// Once this many backups of a name exist, the oldest is removed before a new one is made.
constexpr size_t kKeptBackups = 10;
constexpr std::string_view kSysctlConf = "/etc/sysctl.conf";
constexpr std::string_view kFallbackGrub = "/boot/grub2/grub.cfg";

base::Error Errno(std::string_view op, const fs::path& p, int err) {
  return base::Error(fmt::format("{} {}: {}", op, p.string(), base::ErrnoText(err)));
}

// The backup suffix that IsBackupName recognises, in the same 14-digit local-time form as the
// task-time files.
std::string Stamp(base::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// "<base>.<14 digits>": a backup of ours, and not the package manager's .rpmnew or .rpmsave.
bool IsBackupName(std::string_view name, std::string_view base) {
  // The length check asks for exactly one dot and 14 characters after `base`: for base "a.conf" (6
  // characters), only 21-character names qualify.
  if (name.size() != base.size() + 15 || !name.starts_with(base) || name[base.size()] != '.') {
    return false;
  }
  std::string_view digits = name.substr(base.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string NameList(const nlohmann::json& settings) {
  // Names are the object's keys in iteration order, separated by spaces: {"b":1,"a":2} gives "[a
  // b]".
  if (!settings.is_object()) return "[invalid config format]";
  std::vector<std::string> names;
  for (const auto& [key, value] : settings.items()) names.push_back(key);
  return fmt::format("[{}]", fmt::join(names, " "));
}

Settings ToSettings(const nlohmann::json& object) {
  Settings out;
  for (const auto& [key, value] : object.items()) out[key] = value;
  return out;
}

// A value from a task may hold anything; written into a file that a tool reads line by line, a
// line end in a name or a value would add settings nobody asked for.
base::Status RefuseControls(const Settings& settings) {
  for (const auto& [key, value] : settings) {
    // The value is checked in its rendered form, the text that would reach the file, so a list or
    // object holding a line end is caught too.
    if (text::HasControl(key) || text::HasControl(Render(value))) {
      return base::Error(fmt::format("invalid config format: {} holds a control character",
                                     nlohmann::json(key).dump()));
    }
  }
  return base::Ok();
}

// A fixed path as one shell word: as it stands when it holds nothing the shell reads.
std::string ShellWord(const std::string& path) {
  // An empty path counts as not plain and is quoted, so the command never loses its argument.
  bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  return plain ? path : utils::ShellQuote(path);
}

WriteOutcome ProcessGroup(const ConfigHost& host, const nlohmann::json& group,
                          const std::map<std::string, AppInfo>& table, std::string_view word) {
  WriteOutcome out;
  if (!group.is_object()) return out;
  // Every item gets exactly one success or failure text, in the group's iteration order; an item
  // unknown to the table fails without touching any file.
  for (const auto& [item, settings] : group.items()) {
    const std::string names = NameList(settings);
    auto info = table.find(item);
    if (info == table.end()) {
      out.failures.push_back(fmt::format("{} {}: {} - process failed", item, word, names));
      continue;
    }
    base::Status st = WriteSingleConfig(host, info->second.Path, info->second.Parser,
                                        info->second.Cmd, settings, info->second.Check);
    if (st.ok()) {
      out.successes.push_back(fmt::format("{} {}: {}", item, word, names));
    } else {
      out.failures.push_back(fmt::format("{} {}: {} - err: {}", item, word, names, st.error()));
    }
  }
  return out;
}

void Append(WriteOutcome& into, WriteOutcome more) {
  into.successes.insert(into.successes.end(), more.successes.begin(), more.successes.end());
  into.failures.insert(into.failures.end(), more.failures.begin(), more.failures.end());
}

}  // namespace

// nlohmann::json objects iterate by sorted key, so "app" is written before "kernel" and "kernel"
// before "security", whatever order the request used.
WriteOutcome WriteAllConfig(const ConfigHost& host, const nlohmann::json& request) {
  WriteOutcome out;
  if (!request.is_object()) return out;
  for (const auto& [member, group] : request.items()) {
    if (member == "app") {
      Append(out, processAppConfig(host, group));
    } else if (member == "security") {
      Append(out, processSecurityConfig(host, group));
    } else if (member == "kernel") {
      Append(out, processKernelConfig(host, group));
    }
  }
  return out;
}

WriteOutcome processAppConfig(const ConfigHost& host, const nlohmann::json& group) {
  return ProcessGroup(host, group, appConfigMap, "app");
}

WriteOutcome processSecurityConfig(const ConfigHost& host, const nlohmann::json& group) {
  return ProcessGroup(host, group, securityConfigMap, "security");
}

WriteOutcome processKernelConfig(const ConfigHost& host, const nlohmann::json& group) {
  WriteOutcome out;
  if (!group.is_object() || group.empty()) return out;
  const std::string names = NameList(group);
  base::Status st = WriteKernelConfig(host, ToSettings(group));
  if (st.ok()) {
    out.successes.push_back(fmt::format("kernel: {}", names));
  } else {
    out.failures.push_back(fmt::format("kernel: {} - err: {}", names, st.error()));
  }
  return out;
}

base::Status WriteSingleConfig(const ConfigHost& host, const std::string& path,
                               const std::string& parser, const std::string& cmd,
                               const nlohmann::json& settings, const std::string& check) {
  host.log.Debugf("AppInfo {} processing:", AppInfoText({path, parser, cmd}));
  // A catalogue path that does not exist fails here, before anything is backed up.
  auto checked = checkGrubPath(host, path);
  if (!checked.ok()) return checked.error();
  // `name` is the host path as named, where the backup goes; `real` is where a link inside the
  // root leads, and that is the file read and replaced.
  const fs::path name = host.Path(*checked);
  const fs::path real = host.Resolve(*checked);

  // The backup is taken before the settings are checked, so a request refused below still adds a
  // backup and may push out the oldest one.
  if (auto st = BackupFile(host, name, real); !st.ok()) {
    return base::Error(fmt::format("backup failed: {}", st.error()), st.error());
  }
  // These lines are kept unchanged, because they are what a failed check puts back.
  auto lines = ReadLines(real);
  if (!lines.ok()) {
    return base::Error(fmt::format("read file failed: {}", lines.error()), lines.error());
  }
  if (!settings.is_object()) {
    return base::Error("invalid config format: the settings of an item must be an object");
  }
  Settings wanted = ToSettings(settings);
  if (auto st = RefuseControls(wanted); !st.ok()) return st.error();

  auto parse = parserMap.find(parser);
  // A parser kind absent from parserMap, the empty kind included, falls back to commonParser.
  ParserFunc fn = parse != parserMap.end() ? parse->second : &commonParser;
  auto written = fn(*lines, wanted, host);
  if (!written.ok()) return base::Error(fmt::format("parser failed: {}", written.error()));
  if (auto st = WriteLines(*host.files, real, *written); !st.ok()) {
    return base::Error(fmt::format("write file {} failed: {}", *checked, st.error()));
  }
  if (!check.empty()) {
    // The check gets the named path, not the link target, as one shell word after its own text.
    const std::string command = check + " " + ShellWord(name.string());
    utils::CmdResult r = host.runner->RunCmdSysctl(host.ctx, command, kCommandSeconds);
    if (r.error) {
      // The lines read before the write are the backup's content: the file is as it was.
      base::Status restored = WriteLines(*host.files, real, *lines);
      // Trimmed standard error explains the failure when there is any; otherwise the runner's own
      // error text is used.
      std::string problem =
          text::Trim(r.std_err).empty() ? r.error->text() : std::string(text::Trim(r.std_err));
      if (!restored.ok()) {
        return base::Error(fmt::format("check '{}' failed: {}; putting back {} failed: {}", command,
                                       problem, *checked, restored.error()));
      }
      return base::Error(
          fmt::format("check '{}' failed: {}; {} was put back", command, problem, *checked));
    }
  }
  if (cmd.empty()) return base::Ok();
  utils::CmdResult r = host.runner->RunCmdSysctl(host.ctx, cmd, kCommandSeconds);
  // Only the runner's error fails the item here; the exit code is only reported in the text.
  if (r.error) {
    return base::Error(
        fmt::format("执行命令'{}'失败, 错误码: {}, 错误信息: {}", cmd, r.exit_code, *r.error));
  }
  return base::Ok();
}

base::Status WriteKernelConfig(const ConfigHost& host, const Settings& parameters) {
  // An empty set backs up nothing, writes nothing and runs no sysctl.
  if (parameters.empty()) return base::Ok();
  const fs::path name = host.Path(kSysctlConf);
  const fs::path real = host.Resolve(kSysctlConf);
  if (auto st = BackupFile(host, name, real); !st.ok()) {
    return base::Error(fmt::format("backup kernel config failed: {}", st.error()));
  }
  auto lines = ReadLines(real);
  if (!lines.ok()) {
    return base::Error(fmt::format("failed to read kernel config: {}", lines.error()));
  }
  // Names and values are checked after the backup; a refusal leaves the file itself untouched.
  if (auto st = RefuseControls(parameters); !st.ok()) return st.error();
  for (const auto& [param, value] : parameters) {
    // A name must be one word with no white space and no "=": "net.ipv4.ip_forward" passes, while
    // "a b" and "a=b" are refused, and one bad name refuses the whole set.
    if (param.empty() || text::Fields(param).size() != 1 || text::Fields(param)[0] != param ||
        text::Contains(param, "=")) {
      return base::Error(fmt::format("invalid kernel parameter name \"{}\"", param));
    }
  }

  Lines out = *lines;
  std::set<std::string> placed;
  for (std::string& line : out) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    // The key is the trimmed text before the first "="; a line without "=" uses the whole trimmed
    // line, so a bare name matches too.
    std::string key(Trim(trimmed.substr(0, trimmed.find('='))));
    auto it = parameters.find(key);
    if (it == parameters.end()) continue;
    // sysctl -p applies the lines in order: every line of the name must carry the new value.
    line = fmt::format("{} = {}\n", key, Render(it->second));
    placed.insert(key);
  }
  bool ended = false;
  for (const auto& [param, value] : parameters) {
    if (placed.count(param)) continue;
    // Only the first appended line may need a line end before it. From "a = 1" without a final
    // newline, adding b gives "a = 1\n" then "b = 2\n". The empty last piece ReadLines leaves
    // after a final newline needs nothing.
    if (!ended && !out.empty() && !out.back().empty() && out.back().back() != '\n') {
      out.back().push_back('\n');
    }
    ended = true;
    out.push_back(fmt::format("{} = {}\n", param, Render(value)));
  }
  if (auto st = WriteLines(*host.files, real, out); !st.ok()) {
    return base::Error(fmt::format("写入内核配置项失败: {}", st.error()));
  }
  utils::CmdResult r = host.runner->RunCmdSysctl(
      host.ctx, fmt::format("/sbin/sysctl -p {}", ShellWord(name.string())), kCommandSeconds);
  // The file stays written when loading fails; only the answer reports the failed items, with the
  // tool's standard error.
  if (r.exit_code != 0) {
    return base::Error(fmt::format("写入配置项成功，但sysctl -p 批量设置参数时有失败项: {} {}",
                                   r.std_err, r.error ? r.error->text() : "<nil>"));
  }
  return base::Ok();
}

base::Result<std::string> checkGrubPath(const ConfigHost& host, const std::string& path) {
  // The catalogue path itself must exist, even when it is rewritten below.
  if (!PathExists(host.Resolve(path))) {
    return base::Error(fmt::format("未找到 {}. 请确认是否已经安装。", path));
  }
  std::string use = path;
  if (text::Contains(path, "grub.cfg")) {
    // A release reader set on the host takes the place of reading the release from the host root.
    auto release = host.release ? host.release() : utils::GetOsRelease(host.root);
    if (!release.ok()) return base::Error(fmt::format("version get failed: {}", release.error()));
    // Without the marker in the release text, each occurrence of one fixed word in the path is
    // replaced by another; a rewritten path that does not exist falls back to kFallbackGrub.
    if (!text::Contains(*release, "V10")) {
      for (size_t at; (at = use.find("torva")) != std::string::npos;) {
        use.replace(at, 5, "vessmark");
      }
      if (!PathExists(host.Resolve(use))) use = kFallbackGrub;
    }
  }
  // A path still missing at this point is only logged, and the caller's backup then fails when it
  // stats it.
  if (!PathExists(host.Resolve(use))) host.log.Debugf("path {} does not exist", use);
  return use;
}

base::Status BackupFile(const ConfigHost& host, const fs::path& name, const fs::path& source) {
  const fs::path dir = name.parent_path();
  if (auto st = host.files->MakeDirectories(dir, 0755); !st.ok()) {
    return base::Error(fmt::format("failed to create directory: {}", st.error()));
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Errno("stat", source, errno);

  const std::string base = name.filename().string();
  struct Backup {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return base::Error(fmt::format("failed to read directory: open {}: {}", dir.string(),
                                   base::ErrnoText(ec.value())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // Directories, and names that are not "<base>." plus 14 digits, are skipped, so other files in
    // the directory are never counted or removed.
    if (entry.is_directory(entry_ec) || !IsBackupName(entry.path().filename().string(), base)) {
      continue;
    }
    // An entry whose time cannot be read gets file_time_type::min() and so sorts as the oldest.
    backups.push_back({entry.path(), entry.last_write_time(entry_ec)});
  }
  if (ec) {
    return base::Error(fmt::format("failed to read directory: readdirent {}: {}", dir.string(),
                                   base::ErrnoText(ec.value())));
  }
  // Backups are sorted oldest first by modification time, not by the stamp in the name.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.mtime < b.mtime; });
  // Only the single oldest backup is removed per call: with ten already present this leaves nine,
  // and the new copy makes ten again.
  if (backups.size() >= kKeptBackups) {
    if (auto removed = host.files->Remove(backups.front().path); !removed.ok()) {
      return base::Error(fmt::format("failed to remove old backup: {}", removed.error()));
    }
  }
  fs::path target = name;
  target += "." + Stamp(*host.clock);
  if (auto copied = host.files->CopyFile(source, target); !copied.ok()) {
    return base::Error(fmt::format("failed to create backup: {}", copied.error()));
  }
  return base::Ok();
}

base::Status BackupFile(const ConfigHost& host, const fs::path& path) {
  return BackupFile(host, path, path);
}

base::Result<Lines> ReadLines(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Errno("open", path, errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  Lines lines;
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    // Each line keeps its "\n", and the text after the last one is pushed even when empty:
    // "a\nb\n" gives "a\n", "b\n", "", and an empty file gives one empty line.
    if (nl == std::string::npos) {
      lines.push_back(data.substr(start));
      return lines;
    }
    lines.push_back(data.substr(start, nl + 1 - start));
    start = nl + 1;
  }
}

base::Status WriteLines(HostFiles& files, const fs::path& path, const Lines& lines) {
  std::string data;
  for (const auto& line : lines) data += line;
  return files.ReplaceFile(path, data, 0644);
}

bool PathExists(const fs::path& path) {
  struct stat st {};
  // Any stat failure other than ENOENT, such as permission denied, counts as present.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace oska::event::tools
