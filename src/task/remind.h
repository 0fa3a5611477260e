// Reboot reminders: some tasks change the host in ways that only take effect after a reboot,
// and leave a task-time file (var/task.tm for configuration items, var/pkg_task.tm for repaired
// packages, below the install root) holding the local time of the change as 14 digits. Every
// 30 minutes each file's time is compared with the time the host last booted: while the host
// has not rebooted since, the reminder text is written on every open terminal; once it has,
// the file is removed.
//
// Terminals are written without blocking: one whose output is stopped (Ctrl-S) or whose buffer
// is full is skipped for this pass, so one stuck terminal never holds up the others or the
// next pass.
//
// Ownership: RegisterRemindTakMust returns the Reminders that own the pass thread; the caller
// keeps them for the life of the run. Destroying them (or Stop) ends the passes after a pass in
// progress. The clock must outlive them.
// Thread-safety: passes run one at a time on the pass thread; Stop may be called from any
// thread. The free functions keep no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "log/logger.h"

namespace oska::task {

inline constexpr std::chrono::minutes kRemindInterval{30};
inline constexpr std::string_view kConfigRemindText = "下发了需要重启的配置项，请重启";
inline constexpr std::string_view kPkgRemindText = "下发了需要重启的软件包，请重启";

// What the reminders touch.
struct RemindEnv {
  base::Clock* clock = &base::SystemClock();  // the current time and the pass interval
  std::filesystem::path agent_root;           // the install root; base::InstallRoot() if empty
  std::filesystem::path host_root;            // /proc/uptime, /dev/pts; base::HostRoot() if empty
};

// The 14 digits of local time ("20240305140709") as a time; an error for anything else.
base::Result<base::WallTime> ParseTaskTime(std::string_view text);

// The time the host booted: now less the whole seconds of /proc/uptime, to the second.
base::Result<base::WallTime> getSystemTime(const RemindEnv& env);

// The first line of `path` without its line end; empty for an empty file.
base::Result<std::string> readFirstLine(const std::filesystem::path& path);

// The terminals: /dev/pts joined with each entry whose name is only digits.
std::vector<std::filesystem::path> getTTYs(const RemindEnv& env, const log::Logger& logger);

// Writes `text` and a line end to the terminal at `tty` without waiting for it; a terminal
// that would block is refused. Only character devices are written.
base::Status WriteToTerminal(const std::filesystem::path& tty, std::string_view text);

// One task-time file: reminds while `boot` is earlier than its time, removes it otherwise.
void checkAndRemind(const RemindEnv& env, const std::filesystem::path& file, std::string_view text,
                    base::WallTime boot, const log::Logger& logger);

// One pass over both task-time files.
void remindTask(const RemindEnv& env, const log::Logger& logger);

class Reminders {
 public:
  Reminders(RemindEnv env, log::Logger logger);
  Reminders(const Reminders&) = delete;
  Reminders& operator=(const Reminders&) = delete;
  ~Reminders();

  // A pass now, then 30 minutes after each pass ended, until `stop` is done.
  void Start(const base::ContextPtr& stop);
  void Stop();

 private:
  const RemindEnv env_;
  const log::Logger logger_;
  std::unique_ptr<base::PeriodicRunner> runner_;
};

// Starts the passes (the first at once) and returns.
std::unique_ptr<Reminders> RegisterRemindTakMust(const log::Logger& logger,
                                                 const base::ContextPtr& stop, RemindEnv env = {});

}  // namespace oska::task
