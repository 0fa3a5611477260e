/*
 * Stands in for the command runner in tests: every call and launch is recorded under mu_, then
 * answered. A command takes an exact-match answer from Answer first, then the AnswerOthers
 * callback, then the mode: permissive gives success, otherwise the test gets a non-fatal failure
 * and the call an error result. Launch follows the same path with AnswerLaunches. Calls, Commands
 * and Launches return copies, and Clear empties the records but keeps answers and mode.
 */
#include "support/fake_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>

namespace oska::testing {

// The three entry points only build a Call; RunScriptSysctl alone marks it tracked, and only
// RunCmdSysctlBest passes a folder.
utils::CmdResult FakeRunner::RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                                          std::int64_t timeout_seconds) {
  return Run({std::string(command), timeout_seconds, "", ctx});
}

utils::CmdResult FakeRunner::RunScriptSysctl(const base::ContextPtr& ctx, std::string_view command,
                                             std::int64_t timeout_seconds) {
  return Run({std::string(command), timeout_seconds, "", ctx, /*tracked=*/true});
}

utils::CmdResult FakeRunner::RunCmdSysctlBest(const base::ContextPtr& ctx, std::string_view command,
                                              std::int64_t timeout_seconds,
                                              const std::string& dir) {
  return Run({std::string(command), timeout_seconds, dir, ctx});
}

utils::CmdResult FakeRunner::Run(Call call) {
  std::function<utils::CmdResult(const Call&)> others;
  Mode mode;
  {
    base::MutexLock lock(mu_);
    // Recording comes before lookup, so answered commands also show up in Calls.
    calls_.push_back(call);
    auto it = answers_.find(call.command);
    // A set answer wins over the callback and is returned as a copy under the lock.
    if (it != answers_.end()) return it->second;
    others = others_;
    mode = mode_;
  }
  // Called without the lock: the answer may block until the test lets it go.
  if (others) return others(call);
  // Permissive: exit 0, empty output, no error.
  if (mode == Mode::kPermissive) return Ok();
  ADD_FAILURE() << "FakeRunner: unexpected command: " << call.command;
  // Besides the gtest failure, the caller gets status 127 and an error naming the command.
  return {"", "", 127,
          base::Error(fmt::format("fake runner: no answer for the command \"{}\"", call.command))};
}

utils::LaunchOutcome FakeRunner::Launch(const utils::LaunchPlan& plan,
                                        const base::ContextPtr& ctx) {
  std::function<utils::LaunchOutcome(const utils::LaunchPlan&, const base::ContextPtr&)> fn;
  Mode mode;
  {
    base::MutexLock lock(mu_);
    launches_.push_back(plan);
    fn = on_launch_;
    mode = mode_;
  }
  // Runs without the lock, like the command callback.
  if (fn) return fn(plan, ctx);
  utils::LaunchOutcome outcome;
  if (mode == Mode::kPermissive) {
    outcome.exited = true;
    return outcome;
  }
  ADD_FAILURE() << "FakeRunner: unexpected launch of " << plan.program;
  outcome.start_error =
      base::Error(fmt::format("fake runner: no answer for a launch of \"{}\"", plan.program));
  return outcome;
}

void FakeRunner::Answer(const std::string& command, utils::CmdResult result) {
  base::MutexLock lock(mu_);
  answers_[command] = std::move(result);
}

void FakeRunner::AnswerOthers(std::function<utils::CmdResult(const Call&)> answer) {
  base::MutexLock lock(mu_);
  others_ = std::move(answer);
}

void FakeRunner::SetMode(Mode mode) {
  base::MutexLock lock(mu_);
  mode_ = mode;
}

void FakeRunner::AnswerLaunches(
    std::function<utils::LaunchOutcome(const utils::LaunchPlan&, const base::ContextPtr&)> fn) {
  base::MutexLock lock(mu_);
  on_launch_ = std::move(fn);
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Commands() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls_) out.push_back(c.command);
  return out;
}

std::vector<utils::LaunchPlan> FakeRunner::Launches() const {
  base::MutexLock lock(mu_);
  return launches_;
}

void FakeRunner::Clear() {
  base::MutexLock lock(mu_);
  calls_.clear();
  launches_.clear();
}

// Attaches an error naming the status whatever the code; Ok has exit 0 and no error.
utils::CmdResult FakeRunner::Exit(int code, std::string out, std::string err) {
  return {std::move(out), std::move(err), code, base::Error(fmt::format("exit status {}", code))};
}

utils::CmdResult FakeRunner::Ok(std::string out) { return {std::move(out), "", 0, std::nullopt}; }

}  // namespace oska::testing
