// OSSWITCH: the module checks and starts with a recording runner (each step's answer set by the
// test, the 30-second settling pause on a fake clock), and with the systemctl stand-in and the
// ostoolsSwitch role for real.
#include "msg/event/os/process/process.h"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "msg/event/os/os_kit.h"
#include "support/handler_kit.h"

namespace oska::event::os::osprocess {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeRunner;

// Copies the command texts into strings so they can serve as map keys and be compared with the
// runner's command log.
const std::string kCheck(kServiceCheck);
const std::string kStartChecked(kCheckedStart);
const std::string kStart(kPlainStart);

// A result carrying the runner's timeout error instead of an exit status.
utils::CmdResult TimedOut() { return {"", "", 0, utils::CmdTimeoutError()}; }

// Runs `body` through `handler`, passing the settling pause on `clock` whenever it is reached.
testing::TaskAnswer RunSwitch(OSSwitch& handler, base::FakeClock& clock, const std::string& body,
                              bool* paused = nullptr) {
  // The task runs on its own thread so this loop can pass the settling pause on the fake clock.
  auto done = std::async(std::launch::async, [&] { return testing::RunTask(handler, body); });
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (done.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    // The clock is advanced only while the handler sleeps on the labelled pause. Any other
    // sleeper, or none, is left alone.
    if (clock.Sleepers("os module settle") == 0) continue;
    if (paused) *paused = true;
    // One kSettle step wakes the pause. The loop goes on until the task answers or 30 wall-clock
    // seconds pass.
    clock.Advance(kSettle);
  }
  return done.get();
}

TEST(OSSwitchTest, ModuleChecksAndStarts) {
  struct Case {
    const char* name;
    // The answers of each command, in the order they are asked.
    std::map<std::string, std::vector<utils::CmdResult>> answers;
    std::vector<std::string> commands;
    std::int64_t code;
    std::string content;
    bool pauses;  // reached the settling pause
    bool stops;
  };
  // ok and fails build runner answers: ok gives a zero exit with the given stdout, and fails gives
  // a non-zero exit with stderr.
  const auto ok = [](const char* out = "") { return FakeRunner::Ok(out); };
  const auto fails = [](int code, const char* err = "") { return FakeRunner::Exit(code, "", err); };
  // clang-format off
  const std::vector<Case> cases = {
      {"active", {{kCheck, {ok("yes\n"), ok("yes\n")}}},
       {kCheck, kCheck}, 0, "", true, true},
      {"inactive, starts", {{kCheck, {fails(3), ok("yes\n")}}, {kStartChecked, {ok("yes\n")}}},
       {kCheck, kStartChecked, kCheck}, 0, "", true, true},
      {"inactive, will not start", {{kCheck, {fails(3)}}, {kStartChecked, {fails(1, "failed\n")}}},
       {kCheck, kStartChecked}, 20001, "启动OS升级模块服务失败", false, false},
      {"check times out", {{kCheck, {TimedOut()}}},
       {kCheck}, 20001, "OS升级模块服务状态检查错误:执行任务超时", false, false},
      {"no yes at first, plain start", {{kCheck, {ok(), ok("yes\n")}}, {kStart, {ok()}}},
       {kCheck, kStart, kCheck}, 0, "", true, true},
      {"plain start fails", {{kCheck, {ok()}}, {kStart, {fails(5)}}},
       {kCheck, kStart}, 20001, "启动OS升级模块服务错误:exit status 5", false, false},
      {"second check fails", {{kCheck, {ok("yes\n"), fails(3)}}},
       {kCheck, kCheck}, 20001, "OS升级模块服务状态检查错误:exit status 3", true, false},
      {"never says yes", {{kCheck, {ok(), ok()}}, {kStart, {ok()}}},
       {kCheck, kStart, kCheck}, 20001,
       "OS升级模块服务状态检查错误, 请检查OS升级模块是否正常启动!", true, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerKit kit;
    base::FakeClock clock;
    // A copy, because each answer is consumed from the front of its command's queue as the command
    // is asked.
    auto answers = c.answers;
    base::Mutex mu;
    kit.runner->AnswerOthers([&](const FakeRunner::Call& call) {
      base::MutexLock lock(mu);
      auto& queue = answers[call.command];
      // An extra or unknown command gets exit 99, so an unplanned call shows up as a wrong code or
      // command list.
      if (queue.empty()) return FakeRunner::Exit(99, "", "unexpected command");
      utils::CmdResult r = queue.front();
      queue.erase(queue.begin());
      return r;
    });
    std::vector<std::string> launched;
    event::HandlerDeps deps = kit.Deps();
    deps.clock = &clock;
    deps.roles = [&](std::string_view role, const std::vector<std::string>& args,
                     const log::Logger&) {
      base::MutexLock lock(mu);
      EXPECT_TRUE(args.empty());
      launched.push_back(std::string(role));
      return base::Ok();
    };
    auto handler = std::make_shared<OSSwitch>(deps);
    bool paused = false;
    auto answer = RunSwitch(*handler, clock, R"({"onlyOff":false})", &paused);
    EXPECT_EQ(answer.result.Code, c.code);
    EXPECT_EQ(answer.result.Content, c.content);
    EXPECT_EQ(answer.result.Type, OSSWITCH);
    EXPECT_EQ(kit.runner->Commands(), c.commands);
    // Every module command, checks and starts alike, runs with a 7200-second limit.
    for (const auto& call : kit.runner->Calls()) EXPECT_EQ(call.timeout, 7200);
    EXPECT_EQ(paused, c.pauses);
    // Role launches run on the handler's threads; they are awaited before the launch list is read
    // under the lock.
    EXPECT_TRUE(testing::Eventually([&] { return handler->PendingLaunches() == 0; }));
    base::MutexLock lock(mu);
    EXPECT_EQ(launched,
              c.stops ? std::vector<std::string>{"ostoolsSwitch"} : std::vector<std::string>{});
    // Only the successful cases carry data: return code 0 and empty stdout.
    if (c.stops) {
      auto data = nlohmann::json::parse(answer.result.Data.dump());
      EXPECT_EQ(data["returncode"], 0);
      EXPECT_EQ(data["stdout"], "");
    }
  }
}

// The agent's stop kills the first module check: a check that said nothing must not be taken for
// a module that is down, so the module is not restarted, and the task is left unanswered to run
// again after the restart.
TEST(OSSwitchTest, AStopDuringTheCheckRestartsNothingAndAnswersNothing) {
  testing::HandlerKit kit;
  base::FakeClock clock;
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  // The first command cancels the context and reports a killed process, as a stop of the agent
  // would.
  kit.runner->AnswerOthers([stop = stop](const FakeRunner::Call&) {
    stop();
    return utils::CmdResult{"", "", -1, base::Error("signal: killed")};
  });
  std::atomic<int> launches{0};
  event::HandlerDeps deps = kit.Deps();
  deps.clock = &clock;
  deps.roles = [&](std::string_view, const std::vector<std::string>&, const log::Logger&) {
    ++launches;
    return base::Ok();
  };
  auto handler = std::make_shared<OSSwitch>(deps);
  types::MessageExtend record;
  record.MsgKey = "msg-1";
  record.Body = R"({"onlyOff":false})";
  // The work is called directly with the cancelled context, so the result is what the dispatcher
  // would see.
  auto out = handler->Executor({}, record).HandlerEventFunc(ctx, record);
  ASSERT_FALSE(out.ok()) << "answered: " << *out;
  // A stop is returned as this error rather than as an answer, so no result is sent.
  EXPECT_EQ(out.error().text(), kCutByStopText);
  // Only the first check ran: no start command followed the killed check.
  EXPECT_EQ(kit.runner->Commands(), std::vector<std::string>{kCheck});
  EXPECT_EQ(handler->PendingLaunches(), 0);
  EXPECT_EQ(launches.load(), 0);
}

// The systemctl stand-in on PATH and the ostoolsSwitch role for real.
class OSSwitchWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event::HandlerDeps deps = kit_.SystemDeps();
    deps.roles = world_.Launcher();
    handler_ = std::make_shared<OSSwitch>(deps);
  }
  // Lets any pending role launch pass its 15-second wait so the handler can be destroyed.
  void TearDown() override { testing::FinishLaunches(world_, *handler_); }

  testing::SwitchWorld world_;
  testing::HandlerKit kit_;
  std::shared_ptr<OSSwitch> handler_;
};

TEST_F(OSSwitchWorldTest, OnlyOffAnswersAtOnceAndStopsTheAgentFifteenSecondsLater) {
  // With onlyOff true the task answers success without any module command, then launches the role.
  auto answer = testing::RunTask(*handler_, R"({"onlyOff":true})");
  EXPECT_EQ(answer.result.Code, 0);
  EXPECT_EQ(answer.result.Content, "");
  auto data = nlohmann::json::parse(answer.result.Data.dump());
  EXPECT_EQ(data["returncode"], 0);
  EXPECT_TRUE(world_.Commands().empty());  // the module is left alone
  testing::ExpectStopAfterFifteenSeconds(world_);
  EXPECT_THAT(world_.Launches(), ElementsAre("ostoolsSwitch"));
  // The agent's stop is the only systemctl command of the whole run.
  EXPECT_THAT(world_.Commands(), ElementsAre("systemctl stop oska-agent"));
}

TEST_F(OSSwitchWorldTest, AModuleThatWillNotStartKeepsTheAgentRunning) {
  // Every systemctl call exits 3: the first check fails, then the checked start (a restart) fails,
  // and the task ends there.
  testing::ScopedEnv exit("OSKA_FAKE_SYSTEMCTL_EXIT", "3");
  auto answer = testing::RunTask(*handler_, R"({"onlyOff":false})");
  EXPECT_EQ(answer.result.Code, 20001);
  EXPECT_EQ(answer.result.Content, "启动OS升级模块服务失败");
  EXPECT_THAT(world_.Commands(), ElementsAre("systemctl is-active --quiet Strandway-agent",
                                             "systemctl restart --quiet Strandway-agent"));
  EXPECT_TRUE(world_.Launches().empty());
  EXPECT_EQ(handler_->PendingLaunches(), 0);
}

TEST_F(OSSwitchWorldTest, ABodyThatIsNotJsonRunsTheChecks) {
  testing::ScopedEnv exit("OSKA_FAKE_SYSTEMCTL_EXIT", "3");
  // "{" is not JSON; one line is logged under the prefix, and the checks still run and fail as in
  // the case above.
  auto answer = testing::RunTask(*handler_, "{");
  EXPECT_EQ(answer.result.Content, "启动OS升级模块服务失败");
  EXPECT_EQ(kit_.logs.WithPrefix("解析json出错: ").size(), 1u);
}

}  // namespace
}  // namespace oska::event::os::osprocess
