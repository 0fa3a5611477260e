#include "msg/event/monitor/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "msg/event/event.h"
#include "msg/event/script/handler_env.h"
#include "msg/event/script/script.h"
#include "types/base64.h"

namespace oska::event::monitor {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::RunTask;

std::string B64(const std::string& s) { return types::Base64Encode(s); }

log::Logger QuietLogger() {
  return log::Logger(
      std::make_shared<log::Core>(log::Level::kTrace, log::PlainLayout, [](std::string_view) {}));
}

// Runs commands for real and records what it was asked, with the script file as it was then.
class RecordingRunner : public process::CmdRunner {
 public:
  utils::CmdResult RunCmdSysctl(std::string_view command, std::int64_t timeout) override {
    base::MutexLock lock(mu_);
    command_ = std::string(command);
    timeout_ = timeout;
    // The command is "/bin/bash '<path>'": the path between the quotes.
    std::string path = command_.substr(command_.find('\'') + 1);
    path.pop_back();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    content_ = ss.str();
    path_ = path;
    return real_.RunCmdSysctl(command, timeout);
  }
  std::string command_, content_, path_;
  std::int64_t timeout_ = -1;
  mode_t mode_ = 0;

 private:
  base::Mutex mu_;
  process::RealCmdRunner real_;
};

class MonitorTest : public ::testing::Test {
 protected:
  testing::PrivateAgentHome home_;
  testing::ConfigOnlyPool pool_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<MonitorScript> handler_ =
      std::make_shared<MonitorScript>(&pool_, QuietLogger(), runner_);

  Answer Run(const std::string& body) { return RunTask(*handler_, body, "mon-1"); }
};

TEST_F(MonitorTest, RunsTheScriptFileAsItsOnlyArgumentWithTheDefaultLimit) {
  Answer a = Run(json{{"script", B64("echo \"$#\"; echo note >&2\n")}}.dump());
  EXPECT_EQ(a.result.Code, script::kCodeOK) << a.result.Content;
  EXPECT_EQ(a.result.Content, "");
  EXPECT_EQ(a.result.Type, MONITORSCRIPT);
  EXPECT_EQ(a.result.MsgId, "mon-1");
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  EXPECT_EQ(a.data.Stdout, "0\n");
  EXPECT_EQ(a.data.Stderr, "note\n");
  EXPECT_EQ(a.data.Returncode, 0);
  EXPECT_EQ(runner_->timeout_, 300);
  EXPECT_EQ(runner_->content_, "echo \"$#\"; echo note >&2\n");
  EXPECT_EQ(runner_->mode_, 0600u);
  EXPECT_EQ(std::filesystem::path(runner_->path_).parent_path(), home_.tmp());
  EXPECT_EQ(runner_->command_, "/bin/bash '" + runner_->path_ + "'");
  EXPECT_TRUE(home_.Leftovers().empty());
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
       script::kCodeFailed, "Error starting command:exit status 2 out\n err\n", 300},
      {"killed at the limit",
       json{{"script", B64("echo early; sleep 30\n")}, {"timeout", 1}}.dump(), script::kCodeFailed,
       "Error starting command:执行任务超时  ", 1},
      {"limit already over", json{{"script", B64("echo x\n")}, {"timeout", -1}}.dump(),
       script::kCodeTimeout, "命令执行超时", -1},
      {"invalid base64", json{{"script", "%%%"}}.dump(), script::kCodeFailed,
       "base64解码错误:illegal base64 data at input byte 0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->timeout_ = -1;
    Answer a = Run(c.body);
    EXPECT_EQ(a.result.Code, c.code);
    EXPECT_EQ(a.result.Content, c.content);
    EXPECT_EQ(a.data.Stdout, "");
    EXPECT_EQ(a.data.Stderr, "");
    EXPECT_EQ(a.data.Returncode, c.code == script::kCodeTimeout ? -1 : 0);
    EXPECT_EQ(runner_->timeout_, c.runner_timeout);
    EXPECT_TRUE(home_.Leftovers().empty());
  }
}

TEST_F(MonitorTest, MalformedBodyStillAnswers) {
  for (const char* body : {"{\"script\":", "\"text\"", "{\"script\": 1, \"timeout\": \"x\"}"}) {
    SCOPED_TRACE(body);
    Answer a = Run(body);
    // Nothing decoded: an empty script runs and succeeds.
    EXPECT_EQ(a.result.Code, script::kCodeOK) << a.result.Content;
    EXPECT_EQ(a.result.MsgId, "mon-1");
  }
}

TEST_F(MonitorTest, ScriptDirectoryThatCannotBeMadeFailsTheFile) {
  std::ofstream(home_.tmp()) << "not a directory";
  Answer a = Run(json{{"script", B64("echo x\n")}}.dump());
  EXPECT_EQ(a.result.Code, script::kCodeFailed);
  EXPECT_EQ(a.result.Content.rfind("Error creating temp file:", 0), 0u) << a.result.Content;
  EXPECT_EQ(runner_->timeout_, -1);
}

}  // namespace
}  // namespace oska::event::monitor
