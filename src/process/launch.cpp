#include "process/launch.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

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

}  // namespace

base::Status LaunchRole(std::string_view role, const std::vector<std::string>& args,
                        const log::Logger& logger, std::string_view exe) {
  std::vector<std::string> words;
  words.emplace_back(role);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string path(exe);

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
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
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
