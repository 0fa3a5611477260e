// FakeRunner: a CommandRunner that runs nothing. It records every call (command, time-out,
// directory, context) and answers from a table keyed by the exact command line, or through a
// function a test sets. Launches are recorded and answered the same way.
//
// A command it has no answer for is what the mode decides: strict fails the test (naming the
// command) and answers with a failure, so a handler that runs something the test did not expect
// cannot pass; permissive answers it with success and empty output, for tests that say they
// only look at part of what a handler runs. Strict is the default.
//
// Thread-safe: handlers call it from worker threads while the test reads what was recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "utils/command_runner.h"

namespace oska::testing {

class FakeRunner : public utils::CommandRunner {
 public:
  enum class Mode {
    kStrict,      // an unknown command or launch fails the test
    kPermissive,  // an unknown command succeeds with empty output; a launch exits 0
  };
  static constexpr Mode kStrict = Mode::kStrict;
  static constexpr Mode kPermissive = Mode::kPermissive;

  explicit FakeRunner(Mode mode = Mode::kStrict) : mode_(mode) {}

  struct Call {
    std::string command;
    std::int64_t timeout = 0;
    std::string dir;  // RunCmdSysctlBest only
    base::ContextPtr ctx;
    bool tracked = false;  // RunScriptSysctl: recorded for the sweep after a crash
  };

  utils::CmdResult RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                                std::int64_t timeout_seconds) override;
  utils::CmdResult RunScriptSysctl(const base::ContextPtr& ctx, std::string_view command,
                                   std::int64_t timeout_seconds) override;
  utils::CmdResult RunCmdSysctlBest(const base::ContextPtr& ctx, std::string_view command,
                                    std::int64_t timeout_seconds, const std::string& dir) override;
  utils::LaunchOutcome Launch(const utils::LaunchPlan& plan, const base::ContextPtr& ctx) override;

  // The answer to exactly `command`.
  void Answer(const std::string& command, utils::CmdResult result);
  // Answers every command the table does not hold; may block (on the call's context, say).
  void AnswerOthers(std::function<utils::CmdResult(const Call&)> answer);
  void AnswerLaunches(
      std::function<utils::LaunchOutcome(const utils::LaunchPlan&, const base::ContextPtr&)> fn);
  // What a command or launch without an answer gets (see the head of this file).
  void SetMode(Mode mode);
  void Permissive() { SetMode(Mode::kPermissive); }
  void Strict() { SetMode(Mode::kStrict); }

  std::vector<Call> Calls() const;
  std::vector<std::string> Commands() const;
  std::vector<utils::LaunchPlan> Launches() const;
  void Clear();

  // A failed command as the real runner reports it: "exit status N".
  static utils::CmdResult Exit(int code, std::string out = "", std::string err = "");
  static utils::CmdResult Ok(std::string out = "");

 private:
  utils::CmdResult Run(Call call);

  mutable base::Mutex mu_;
  Mode mode_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<utils::LaunchPlan> launches_ GUARDED_BY(mu_);
  std::map<std::string, utils::CmdResult> answers_ GUARDED_BY(mu_);
  std::function<utils::CmdResult(const Call&)> others_ GUARDED_BY(mu_);
  std::function<utils::LaunchOutcome(const utils::LaunchPlan&, const base::ContextPtr&)> on_launch_
      GUARDED_BY(mu_);
};

}  // namespace oska::testing
