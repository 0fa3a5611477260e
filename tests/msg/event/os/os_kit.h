// What the OS hand-over tests share: the systemctl stand-in first on PATH with its own command
// log, and a role launcher that runs the requested role in this process with the real runner and
// a fake clock of its own, so the role's 15-second wait is passed by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "msg/event/handler.h"
#include "process/roles.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "utils/command_runner.h"

namespace oska::testing {

class SwitchWorld {
 public:
  SwitchWorld()
      : path_("PATH", std::string(OSKA_FAKES_DIR) + ":" + OldPath()),
        log_env_("OSKA_FAKE_LOG", (dir_.path() / "commands.log").string()) {}

  // The stand-ins' invocations so far, as "systemctl stop oska-agent".
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_.path() / "commands.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool SawCommand(const std::string& command) const {
    for (const auto& c : Commands()) {
      if (c == command) return true;
    }
    return false;
  }

  // Runs the role in this process: its commands through the real runner, its waits on
  // role_clock; records each launch as "role arg...".
  event::RoleLauncher Launcher() {
    return [this](std::string_view role, const std::vector<std::string>& args, const log::Logger&) {
      {
        base::MutexLock lock(mu_);
        std::string line(role);
        for (const auto& a : args) line += " " + a;
        launches_.push_back(line);
      }
      process::RoleEnv env{role_logs.logger(), utils::NewSystemCommandRunner(), &role_clock};
      const int code = process::RunRole(role, args, env);
      return code == 0 ? base::Ok()
                       : base::Status(base::Error("exit status " + std::to_string(code)));
    };
  }
  std::vector<std::string> Launches() const {
    base::MutexLock lock(mu_);
    return launches_;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  base::FakeClock role_clock;
  LogCapture role_logs;

 private:
  static std::string OldPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  TempDir dir_{"oska-os"};
  ScopedEnv path_;
  ScopedEnv log_env_;
  mutable base::Mutex mu_;
  std::vector<std::string> launches_ GUARDED_BY(mu_);
};

// The ostoolsSwitch role stops the agent only once its 15 seconds have passed.
inline void ExpectStopAfterFifteenSeconds(SwitchWorld& world) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(world.role_clock.WaitForSleepers(1, 10s)) << "the role never began its wait";
  world.role_clock.Advance(14s);
  EXPECT_FALSE(world.SawCommand("systemctl stop oska-agent"));
  world.role_clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return world.SawCommand("systemctl stop oska-agent"); }));
}

// Lets every role launch still waiting on the role clock finish, so that the handler that owns
// their threads can go; bounded.
template <class Handler>
void FinishLaunches(SwitchWorld& world, const Handler& handler) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(Eventually(
      [&] {
        if (handler.PendingLaunches() == 0) return true;
        world.role_clock.Advance(15s);
        return false;
      },
      20s));
}

}  // namespace oska::testing
