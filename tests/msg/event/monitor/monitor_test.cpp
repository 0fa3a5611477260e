#include "msg/event/monitor/monitor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdint>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/mutex.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "support/handler_kit.h"

namespace oska::event::monitor {
namespace {

using nlohmann::json;
std::string B64(const std::string& s) { return base::Base64Encode(s); }

// A monitor script's answer: the Result and its ExecResult data.
struct Answer {
  types::Result result;
  types::ExecResult data;
};

// What the runner saw of the one command of a run: the command, its limit and the script file
// as it was when the command started.
struct Seen {
  std::string command, content, path;
  std::int64_t timeout = -1;
  mode_t mode = 0;
  bool tracked = false;
};

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    // Records the script file, then runs the command for real.
    kit_.runner->AnswerOthers([this](const testing::FakeRunner::Call& call) {
      Seen seen;
      seen.command = call.command;
      seen.timeout = call.timeout;
      seen.tracked = call.tracked;
      // The command is "/bin/bash '<path>'": the path between the quotes.
      seen.path = call.command.substr(call.command.find('\'') + 1);
      seen.path.pop_back();
      struct stat st {};
      if (::stat(seen.path.c_str(), &st) == 0) seen.mode = st.st_mode & 07777;
      seen.content = testing::ReadFile(seen.path);
      {
        base::MutexLock lock(mu_);
        seen_ = seen;
      }
      return real_->RunCmdSysctl(call.ctx, call.command, call.timeout);
    });
  }

  Answer Run(const std::string& body, const base::ContextPtr& ctx = base::Context::Background()) {
    testing::TaskAnswer task = testing::RunTask(*handler_, body, "mon-1", ctx);
    Answer a{task.result, {}};
    auto data = types::UnmarshalExecResult(task.result.Data.dump());
    EXPECT_TRUE(data.ok()) << task.result.Data.dump();
    if (data.ok()) a.data = *data;
    return a;
  }
  Seen seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }
  void Forget() {
    base::MutexLock lock(mu_);
    seen_ = Seen{};
  }

  testing::HandlerKit kit_;
  std::shared_ptr<utils::CommandRunner> real_ = utils::NewSystemCommandRunner();
  std::shared_ptr<MonitorScript> handler_ = kit_.Make<MonitorScript>();
  base::Mutex mu_;
  Seen seen_ GUARDED_BY(mu_);
};

TEST_F(MonitorTest, RunsTheScriptFileAsItsOnlyArgumentWithTheDefaultLimit) {
  Answer a = Run(json{{"script", B64("echo \"$#\"; echo note >&2\n")}}.dump());
  EXPECT_EQ(a.result.Code, kCodeOK) << a.result.Content;
  EXPECT_EQ(a.result.Content, "");
  EXPECT_EQ(a.result.Type, MONITORSCRIPT);
  EXPECT_EQ(a.result.MsgId, "mon-1");
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  EXPECT_EQ(a.data.Stdout, "0\n");
  EXPECT_EQ(a.data.Stderr, "note\n");
  EXPECT_EQ(a.data.Returncode, 0);
  Seen s = seen();
  EXPECT_EQ(s.timeout, 300);
  EXPECT_EQ(s.content, "echo \"$#\"; echo note >&2\n");
  EXPECT_EQ(s.mode, 0600u);
  EXPECT_EQ(std::filesystem::path(s.path).parent_path(), kit_.AgentPath("tmp"));
  EXPECT_EQ(s.command, "/bin/bash '" + s.path + "'");
  // Recorded for the sweep at start, so that a crash of the agent does not leave it running.
  EXPECT_TRUE(s.tracked);
  EXPECT_TRUE(kit_.Leftovers().empty());
}

TEST_F(MonitorTest, FailuresAnswerTheirTextWithoutDataAndLeaveNoFile) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
    std::string content;
    std::int64_t runner_timeout;  // -1: the runner is not called
  };
  const Case cases[] = {
      {"exit status 2", json{{"script", B64("echo out; echo err >&2; exit 2\n")}}.dump(),
       kCodeFailed, "Error starting command:exit status 2 out\n err\n", 300},
      {"killed at the limit",
       json{{"script", B64("echo early; sleep 30\n")}, {"timeout", 1}}.dump(), kCodeFailed,
       "Error starting command:执行任务超时  ", 1},
      {"limit already over", json{{"script", B64("echo x\n")}, {"timeout", -1}}.dump(),
       kCodeTimeout, "命令执行超时", -1},
      // Seconds this far below zero overflow a clock's nanoseconds unless clamped.
      {"limit far in the past",
       json{{"script", B64("echo x\n")}, {"timeout", -9'300'000'000LL}}.dump(), kCodeTimeout,
       "命令执行超时", -1},
      {"lowest limit", json{{"script", B64("echo x\n")}, {"timeout", INT64_MIN}}.dump(),
       kCodeTimeout, "命令执行超时", -1},
      {"invalid base64", json{{"script", "%%%"}}.dump(), kCodeFailed,
       "base64解码错误:illegal base64 data at input byte 0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    Answer a = Run(c.body);
    EXPECT_EQ(a.result.Code, c.code);
    EXPECT_EQ(a.result.Content, c.content);
    EXPECT_EQ(a.data.Stdout, "");
    EXPECT_EQ(a.data.Stderr, "");
    EXPECT_EQ(a.data.Returncode, c.code == kCodeTimeout ? -1 : 0);
    EXPECT_EQ(seen().timeout, c.runner_timeout);
    EXPECT_TRUE(kit_.Leftovers().empty());
  }
}

TEST_F(MonitorTest, MalformedBodyStillAnswers) {
  for (const char* body : {"{\"script\":", "\"text\"", "{\"script\": 1, \"timeout\": \"x\"}"}) {
    SCOPED_TRACE(body);
    Answer a = Run(body);
    // Nothing decoded: an empty script runs and succeeds.
    EXPECT_EQ(a.result.Code, kCodeOK) << a.result.Content;
    EXPECT_EQ(a.result.MsgId, "mon-1");
  }
}

TEST_F(MonitorTest, ScriptDirectoryThatCannotBeMadeFailsTheFile) {
  std::ofstream(kit_.AgentPath("tmp")) << "not a directory";
  Answer a = Run(json{{"script", B64("echo x\n")}}.dump());
  EXPECT_EQ(a.result.Code, kCodeFailed);
  EXPECT_EQ(a.result.Content.rfind("Error creating temp file:", 0), 0u) << a.result.Content;
  EXPECT_EQ(seen().timeout, -1);
}

TEST_F(MonitorTest, ShutdownEndsARunningScriptAndLeavesTheTaskUnanswered) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread shutdown([this, cancel = cancel] {
    // Cancel once the script has started, as the dispatcher's Release would.
    testing::Eventually([this] { return seen().timeout != -1; }, std::chrono::seconds(20));
    cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  types::MessageExtend record;
  record.MsgKey = "mon-1";
  record.Body = json{{"script", B64("echo started; sleep 60\n")}, {"timeout", 120}}.dump();
  auto bytes = handler_->Executor({}, record).HandlerEventFunc(ctx, record);
  shutdown.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  // The stop, not the host, ended the script: no failure is reported, and the stored task runs
  // again after the restart.
  ASSERT_FALSE(bytes.ok()) << *bytes;
  EXPECT_EQ(bytes.error().text(), kCutByStopText);
  EXPECT_TRUE(kit_.Leftovers().empty());
}

}  // namespace
}  // namespace oska::event::monitor
