// The hardening command's package handlers when the agent stops: a yum transaction that ran is
// answered with its real outcome, a failure included; a stop that came before it keeps the
// transaction from starting and leaves the task unanswered, to run again after the restart.
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "msg/event/securityreinforce/srinstall/srinstall.h"
#include "msg/event/securityreinforce/uninstall/uninstall.h"
#include "msg/event/securityreinforce/update/update.h"
#include "msg/event/securityreinforce/world.h"
#include "msg/event/task_handler.h"
#include "support/handler_kit.h"

namespace oska::event::securityreinforce {
namespace {

using ::testing::StartsWith;

const auto* const kTrust = testing::HardeningTrust();

bool StartsWithText(const std::string& text, std::string_view head) {
  return text.rfind(head, 0) == 0;
}

// The host as rpm and yum answer it: the served file is the tool's package, not installed yet.
// A command that takes the task's context ends with it; the package commands take none. The
// command holding `stop_at` makes the agent's stop arrive while it runs; yum's
// transaction fails on the host.
void AnswerAsTheHost(testing::FakeRunner& runner, std::string stop_at, std::function<void()> stop,
                     bool& yum_ran) {
  runner.AnswerOthers([=, &yum_ran](const testing::FakeRunner::Call& call) {
    if (call.ctx && call.ctx->Done()) {
      return utils::CmdResult{"", "", -1, call.ctx->Err().value_or(base::CanceledError())};
    }
    const std::string& c = call.command;
    if (!stop_at.empty() && c.find(stop_at) != std::string::npos) stop();
    if (StartsWithText(c, "rpm -Kv")) {
      return testing::FakeRunner::Ok("sr.rpm:\n    Header SHA256 digest: OK\n");
    }
    if (StartsWithText(c, "rpm -qp --nosignature --queryformat '%{NAME} %{ARCH}'")) {
      return testing::FakeRunner::Ok("security-reinforce noarch");
    }
    if (c == "set -o pipefail; arch | tr -d '\\n'") return testing::FakeRunner::Ok("x86_64");
    if (StartsWithText(c, "rpm -qa ")) return testing::FakeRunner::Ok("");
    if (StartsWithText(c, "yum ") || StartsWithText(c, "set -o pipefail; yum ")) {
      yum_ran = true;
      return testing::FakeRunner::Exit(1, "Error: Transaction test error: file conflicts");
    }
    ADD_FAILURE() << "unexpected command: " << c;
    return testing::FakeRunner::Exit(127);
  });
}

TEST(SecurityReinforcePackageStop, ATransactionThatRanIsAnsweredAndOneNotStartedRunsAgain) {
  testing::HardeningWorld server;
  testing::HandlerKit kit;
  HandlerDeps deps = server.Deps(kit);
  deps.runner = kit.runner;
  server.PutFile("pkg/sr.rpm", "package bytes");
  const std::string body =
      nlohmann::json{{"medium_path", server.Url("pkg/sr.rpm")}, {"file_name", "sr.rpm"}}.dump();
  struct Row {
    const char* name;
    std::shared_ptr<EventHandler> handler;
    std::string body;
    std::string content;     // the answer's beginning when the transaction ran
    std::string stop_early;  // the command during which a stop comes before yum; "" for a
                             // stop before the task starts
  };
  const Row rows[] = {
      {"install", kit.Make<srinstall::SecurityReinforceInstall>(deps), body,
       "软件包安装异常\n Error: Transaction test error", "rpm -qa "},
      {"update", kit.Make<update::SecurityReinforceUpdate>(deps), body,
       "软件包升级异常\n Error: Transaction test error",
       "rpm -qp --nosignature --queryformat '%{NAME} %{ARCH}'"},
      {"uninstall", kit.Make<uninstall::SecurityReinforceIUnInstall>(deps), "",
       "软件包卸载异常\n Error: Transaction test error", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    types::MessageExtend record;
    record.MsgKey = "m";
    record.Body = row.body;
    types::ExecutorTask task = row.handler->Executor({}, record);
    ASSERT_TRUE(task.HandlerEventFunc);
    {
      SCOPED_TRACE("the stop comes while yum runs");
      kit.runner->Clear();
      auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
      bool yum_ran = false;
      AnswerAsTheHost(*kit.runner, "yum ", stop, yum_ran);
      base::Result<std::string> bytes = task.HandlerEventFunc(ctx, record);
      EXPECT_TRUE(yum_ran);
      EXPECT_TRUE(ctx->Done());
      ASSERT_TRUE(bytes.ok()) << "the transaction's failure was not answered: "
                              << bytes.error().text();
      base::Result<types::Result> answer = types::UnmarshalResult(*bytes);
      ASSERT_TRUE(answer.ok()) << *bytes;
      EXPECT_EQ(answer->Code, 20501);
      EXPECT_THAT(answer->Content, StartsWith(row.content));
      EXPECT_EQ(answer->MsgId, "m");
      EXPECT_TRUE(kit.Leftovers("var/tmp").empty());
    }
    {
      SCOPED_TRACE("the stop came before yum: no transaction, no answer");
      kit.runner->Clear();
      auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
      if (row.stop_early.empty()) stop();
      bool yum_ran = false;
      AnswerAsTheHost(*kit.runner, row.stop_early, stop, yum_ran);
      base::Result<std::string> bytes = task.HandlerEventFunc(ctx, record);
      EXPECT_FALSE(yum_ran) << "a transaction started after the stop";
      ASSERT_FALSE(bytes.ok()) << "answered: " << *bytes;
      EXPECT_EQ(bytes.error().text(), kCutByStopText);
      EXPECT_TRUE(kit.Leftovers("var/tmp").empty());
    }
  }
}

}  // namespace
}  // namespace oska::event::securityreinforce
