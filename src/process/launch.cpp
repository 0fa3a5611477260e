#include "process/launch.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/input_file.h"

extern char** environ;

namespace oska::process {
namespace {

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    std::string name = descr ? descr : fmt::format("signal {}", WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// The spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The executable as a path another process can start: the kernel's link for our own image,
// without the mark it carries once the file was replaced (the new file is the one to start).
std::string StartablePath(std::string_view exe) {
  if (exe != kSelfExe) return std::string(exe);
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(kSelfExe, ec).string();
  if (ec) return std::string(exe);
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

base::Result<std::vector<std::string>> TransientUnitCommand(std::string_view role,
                                                            const std::vector<std::string>& args,
                                                            const std::string& exe,
                                                            std::string_view unit) {
  std::vector<std::string> words = {"systemd-run",
                                    "--quiet",
                                    "--collect",
                                    "--service-type=exec",
                                    fmt::format("--unit={}", unit),
                                    fmt::format("--description=oska-agent {}", role)};
  // The unit starts from the manager's clean environment: pass on where the agent lives.
  for (const char* name : {"OSKA_AGENT_HOME", "OSKA_HOST_ROOT"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      words.push_back(fmt::format("--setenv={}={}", name, value));
    }
  }
  // The role is told by argv[0], which systemd-run cannot set: bash's exec does, from a command
  // text of single-quoted words only.
  std::string text = "exec -a " + utils::ShellQuote(role) + " " + utils::ShellQuote(exe);
  // Two steps: gcc 12 at -O3 reports a false -Wrestrict on `text += " " + word`.
  for (const std::string& arg : args) {
    text += ' ';
    text += utils::ShellQuote(arg);
  }
  for (const std::string& w : words) {
    if (w.find_first_of("$\\%") != std::string::npos) {
      return base::Error(fmt::format("cannot start {} in a unit: {} holds $, \\ or %", role, w));
    }
  }
  if (text.find_first_of("$\\%") != std::string::npos) {
    return base::Error(
        fmt::format("cannot start {} in a unit: its command line holds $, \\ or %", role));
  }
  words.insert(words.end(), {"--", "/bin/bash", "-c", text});
  return words;
}

base::Status LaunchRole(std::string_view role, const std::vector<std::string>& args,
                        const log::Logger& logger, std::string_view exe, LaunchMode mode) {
  std::vector<std::string> words;
  std::string path;
  bool search_path = false;
  if (mode == LaunchMode::kTransientUnit || (mode == LaunchMode::kAuto && RunsAsServiceUnit())) {
    static std::atomic<unsigned> launches{0};
    const std::string unit = fmt::format("oska-agent-{}-{}-{}", role, ::getpid(), ++launches);
    auto command = TransientUnitCommand(role, args, StartablePath(exe), unit);
    if (!command.ok()) {
      logger.Errorf("failed to run command: {}", command.error().text());
      return command.error();
    }
    words = std::move(*command);
    path = words.front();
    search_path = true;
  } else {
    words.emplace_back(role);
    words.insert(words.end(), args.begin(), args.end());
    path = std::string(exe);
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  // A group of its own; default signal dispositions and an empty mask, whatever the agent's
  // threads had blocked. A fresh process never carries a parent-death signal.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = 0;
  const int rc =
      search_path
          ? ::posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
          : ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  base::Status result;
  if (rc != 0) {
    base::Error err(fmt::format("fork/exec {}: {}", path, ::strerrordesc_np(rc)));
    logger.Errorf("failed to run command: {}", err.text());
    result = err;
  } else {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      base::Error err(fmt::format("wait: {}", ::strerrordesc_np(errno)));
      logger.Errorf("failed to wait command: {}", err.text());
      result = err;
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      base::Error err(WaitStatusText(status));
      logger.Errorf("failed to wait command: {}", err.text());
      result = err;
    }
  }
  logger.Debugf("child_Process pid:{},ppid:{}", ::getpid(), ::getppid());
  return result;
}

}  // namespace oska::process
