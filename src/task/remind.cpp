/*
 * Runs the reboot-reminder pass: remindTask takes the boot time from the host's uptime, then
 * checkAndRemind reads each task-time file's first line, parses it with ParseTaskTime, and either
 * writes the reminder to every numbered pseudo-terminal from getTTYs or removes the file. The boot
 * time and the task times both go through the same 14-digit local-time form, so they compare to
 * the second. Reminders wraps remindTask in a PeriodicRunner that runs at once and again 30
 * minutes after each pass ends. Empty roots in RemindEnv fall back to the installed paths.
 */
#include "task/remind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/input_file.h"
#include "base/paths.h"
#include "base/posix.h"

namespace oska::task {
namespace {

namespace fs = std::filesystem;

// Only shown in parse errors; ParseTaskTime reads fixed positions: year 0–3, month 4–5, day 6–7,
// hour 8–9, minute 10–11, second 12–13.
constexpr std::string_view kTaskTimeLayout = "20060102150405";

fs::path AgentRoot(const RemindEnv& env) {
  return env.agent_root.empty() ? base::InstallRoot() : env.agent_root;
}
fs::path HostRoot(const RemindEnv& env) {
  return env.host_root.empty() ? base::HostRoot() : env.host_root;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view digits) {
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

std::string TimeText(base::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&tt, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return std::string(buf, n);
}

}  // namespace

base::Result<base::WallTime> ParseTaskTime(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Error(
        fmt::format("parsing time \"{}\" as \"{}\": {}", text, kTaskTimeLayout, why));
  };
  // Example: "20240305140709" passes this check; "2024-03-05" or a 15-digit string fails before
  // any field is read.
  if (text.size() != 14 || !AllDigits(text)) return fail("want 14 digits");
  std::tm tm{};
  tm.tm_year = Number(text.substr(0, 4)) - 1900;
  tm.tm_mon = Number(text.substr(4, 2)) - 1;
  tm.tm_mday = Number(text.substr(6, 2));
  tm.tm_hour = Number(text.substr(8, 2));
  tm.tm_min = Number(text.substr(10, 2));
  tm.tm_sec = Number(text.substr(12, 2));
  tm.tm_isdst = -1;
  const std::tm asked = tm;
  const std::time_t t = std::mktime(&tm);
  // mktime moves a day 31 of a short month, or an hour 24, into the next unit: such a field
  // was out of range.
  if (t == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year ||
      tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday || tm.tm_min != asked.tm_min ||
      tm.tm_sec != asked.tm_sec || asked.tm_hour > 23) {
    // Example: "20240231120000" comes back from mktime as 2 March, so its month differs and it
    // fails here. The hour is only bounded by 23, not compared, so a time that mktime shifts
    // across a daylight-saving change still parses.
    return fail("value out of range");
  }
  return std::chrono::system_clock::from_time_t(t);
}

base::Result<base::WallTime> getSystemTime(const RemindEnv& env) {
  const fs::path uptime = HostRoot(env) / "proc/uptime";
  auto line = readFirstLine(uptime);
  if (!line.ok()) return line.error();
  std::string_view text = *line;
  // Keeps the whole seconds of the first field: "12345.67 54321.00" leaves "12345".
  text = text.substr(0, text.find_first_of(". "));
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Empty text, trailing non-digits or a negative count are refused, with the whole line in the
  // message.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return base::Error(fmt::format("{}: unexpected content \"{}\"", uptime.string(), *line));
  }
  // The same round trip through 14 digits as the task times take, so that both are compared
  // as local wall-clock times to the second.
  return ParseTaskTime(TimeText(env.clock->Now() - std::chrono::seconds(seconds)));
}

base::Result<std::string> readFirstLine(const fs::path& path) {
  base::InputFile in(path);
  if (!in) return base::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::string line;
  // An empty file leaves line empty without setting bad(), so it yields an empty string that
  // ParseTaskTime then rejects.
  std::getline(in, line);
  if (in.bad()) return base::Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<fs::path> getTTYs(const RemindEnv& env, const log::Logger& logger) {
  const fs::path pts = HostRoot(env) / "dev/pts";
  std::vector<fs::path> ttys;
  std::error_code ec;
  fs::directory_iterator it(pts, ec);
  // A missing or unreadable /dev/pts gives no terminals and is logged at debug level only, so the
  // pass simply reminds nobody.
  if (ec) {
    logger.Debugf("无法读取 {}: {}", "/dev/pts", ec.message());
    return ttys;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (AllDigits(name)) ttys.push_back(pts / name);
  }
  return ttys;
}

base::Status WriteToTerminal(const fs::path& tty, std::string_view text) {
  // O_NOCTTY: the agent must never gain a controlling terminal by writing to one.
  base::UniqueFd fd(::open(tty.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Error(fmt::format("open {}: {}", tty.string(), std::strerror(errno)));
  }
  struct stat st {};
  // A path that opens but is not a character device, such as a regular file, is refused, so
  // nothing is appended to it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    return base::Error(fmt::format("{}: not a terminal", tty.string()));
  }
  const std::string line = std::string(text) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    // An interrupted write is retried; because of O_NONBLOCK, a terminal whose buffer is full
    // fails with an error instead of waiting.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin; a partial write continues from
    // done.
    if (n <= 0) {
      return base::Error(fmt::format("write {}: {}", tty.string(),
                                     n < 0 ? std::strerror(errno) : "nothing written"));
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

void checkAndRemind(const RemindEnv& env, const fs::path& file, std::string_view text,
                    base::WallTime boot, const log::Logger& logger) {
  std::error_code ec;
  // exists returns false when ec is set, so an error while checking also counts as missing.
  if (!fs::exists(file, ec)) {
    logger.Debugf("未找到任务文件: {}", file.string());
    return;
  }
  auto line = readFirstLine(file);
  if (!line.ok()) {
    logger.Debugf("读取任务时间错误 [{}]: {}", file.string(), line.error().text());
    return;
  }
  auto task_time = ParseTaskTime(*line);
  if (!task_time.ok()) {
    logger.Debugf("时间格式解析失败 [{}]: {}", *line, task_time.error().text());
    return;
  }
  // If boot is earlier than the task time, the host has not rebooted since the change. Example:
  // with a task at 20240305140709, a boot at 09:00 that day reminds, while a reboot at 15:00 gets
  // the file removed.
  if (boot < *task_time) {
    // A terminal that cannot take the line now (stopped, gone) simply misses this pass.
    for (const fs::path& tty : getTTYs(env, logger)) (void)WriteToTerminal(tty, text);
    return;
  }
  fs::remove(file, ec);  // a failure leaves the file for the next pass
}

void remindTask(const RemindEnv& env, const log::Logger& logger) {
  auto boot = getSystemTime(env);
  if (!boot.ok()) {
    logger.Debugf("获取系统时间失败: {}", boot.error().text());
    return;
  }
  const fs::path root = AgentRoot(env);
  // Configuration first, then packages; each file is judged on its own, so one missing or
  // malformed file does not stop the other.
  checkAndRemind(env, root / "var/task.tm", kConfigRemindText, *boot, logger);
  checkAndRemind(env, root / "var/pkg_task.tm", kPkgRemindText, *boot, logger);
}

Reminders::Reminders(RemindEnv env, log::Logger logger)
    : env_(std::move(env)), logger_(std::move(logger)) {}

Reminders::~Reminders() { Stop(); }

void Reminders::Start(const base::ContextPtr& stop) {
  base::PeriodicOptions options;
  // Zero delay runs the first pass at start; kAfterEnd counts the 30 minutes from the end of each
  // pass.
  options.initial_delay = std::chrono::nanoseconds(0);
  options.interval = kRemindInterval;
  options.mode = base::PeriodicMode::kAfterEnd;
  options.name = "remind";
  runner_ = std::make_unique<base::PeriodicRunner>(
      *env_.clock, stop, options, [this] { remindTask(env_, logger_); },
      [logger = logger_](const std::string& what, const std::string& stack) {
        logger.Errorf("panic during remindTask recover:{},stackTrace:{}", what, stack);
      });
}

void Reminders::Stop() {
  if (runner_) runner_->Stop();
}

std::unique_ptr<Reminders> RegisterRemindTakMust(const log::Logger& logger,
                                                 const base::ContextPtr& stop, RemindEnv env) {
  auto reminders = std::make_unique<Reminders>(std::move(env), logger);
  reminders->Start(stop);
  return reminders;
}

}  // namespace oska::task
