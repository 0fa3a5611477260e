// The package handlers when the agent stops: a transaction that ran to its end is answered with
// its real outcome, even a failure; work cut short by the stop before any transaction ran is not
// answered and runs again after the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "msg/event/patchinstall/patchinstall.h"
#include "msg/event/patchrollback/patchrollback.h"
#include "msg/event/patchupdate/patchupdate.h"
#include "msg/event/scanissue/scanissue.h"
#include "msg/event/task_handler.h"
#include "support/handler_kit.h"
#include "support/pkg_fake_host.h"

namespace oska::event {
namespace {

using ::testing::StartsWith;

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The word after "--config " or "--config=" in a package command: the task's repository file.
std::string RepoFileOf(const std::string& command) {
  for (std::string_view option : {"--config '", "--config='"}) {
    if (auto at = command.find(option); at != std::string::npos) {
      at += option.size();
      return command.substr(at, command.find('\'', at) - at);
    }
  }
  return "";
}

// A root host with dnf as the real runner behaves across a stop: a command that takes the task's
// context ends with it, a package command (no context) does not. The transaction itself (the
// command with "--assumeyes") sees the stop arrive while it runs (`during`), then gives
// `transaction`; its history is transaction 9. The advisory listing shows CVE-2026-0001 open
// until a transaction ran.
void AnswerAsTheHost(testing::FakeRunner& runner, utils::CmdResult transaction,
                     std::function<void()> during) {
  auto repo_file = std::make_shared<std::string>();
  runner.AnswerOthers([=](const testing::FakeRunner::Call& call) {
    if (call.ctx && call.ctx->Done()) {
      return utils::CmdResult{"", "", -1, call.ctx->Err().value_or(base::CanceledError())};
    }
    const std::string& c = call.command;
    if (c == testing::kRootIdCommand) {
      return testing::FakeRunner::Ok("uid=0(root) gid=0(root) groups=0(root)\n");
    }
    if (c == testing::kWhichDnfCommand) return testing::FakeRunner::Ok("/usr/bin/dnf\n");
    if (Has(c, "--assumeyes")) {
      *repo_file = RepoFileOf(c);
      during();
      return transaction;
    }
    if (Has(c, " updateinfo ")) {
      if (!repo_file->empty()) return testing::FakeRunner::Ok("");
      return testing::FakeRunner::Ok("  Update ID: OSKA-1\n       CVEs: CVE-2026-0001\n");
    }
    if (c == "LANG=en_US.UTF-8 dnf history") {
      return testing::FakeRunner::Ok("ID | Command line | Date\n----------\n     9 | x | now\n");
    }
    if (c == "LANG=en_US.UTF-8 dnf history info 9") {
      return testing::FakeRunner::Ok("Command Line   : --config=" + *repo_file +
                                     " update\nPackages Altered:\n    Upgrade  "
                                     "alpha-2.0-1.noarch @r\n");
    }
    if (c == tools::kScanCommand) {
      return testing::FakeRunner::Ok("alpha 1.0 1 noarch 1700000000 (none)\n");
    }
    if (c.rfind("rpm -q -- ", 0) == 0) return testing::FakeRunner::Ok("alpha-1.0-1.noarch\n");
    ADD_FAILURE() << "unexpected command: " << c;
    return testing::FakeRunner::Exit(127);
  });
}

TEST(PackageHandlersStopTest, ATransactionThatRanIsAnsweredAndWorkCutBeforeItRunsAgain) {
  const std::string install_body =
      R"({"messageId":"m","repos":[{"id":"r","url":"file:///r"}],)"
      R"("packages":[{"name":"alpha","url":"alpha"}],"checkDeps":false,"excludePackages":[]})";
  const std::string cve_body =
      R"({"messageId":"m","repos":[{"id":"r","url":"file:///r"}],"excludePackages":[],)"
      R"("cveNames":["CVE-2026-0001"],"upgradedLatest":true,"upgrade_minimal":"","cveMap":{}})";
  const utils::CmdResult failed =
      testing::FakeRunner::Exit(1, "Last metadata expiration check: 0:00:01 ago.\n",
                                "Error: Transaction test error: file conflicts\n");
  struct Row {
    const char* name;
    std::function<std::shared_ptr<IEventHandler>(const HandlerDeps&)> make;
    std::string body;
    utils::CmdResult transaction;
    std::int64_t code;
    std::string content;             // the answer's beginning
    types::Json repaired = nullptr;  // the CVE repair's repairCveNames, when the row checks them
  };
  const Row rows[] = {
      {"install", patchinstall::New, install_body, failed, 20501, ""},
      {"update", patchupdate::New, install_body, failed, 20501, ""},
      {"CVE repair", scanissue::New, cve_body, failed, 20501, "修复CVE异常 exit status 1"},
      // What the repair closed is read after it, across the stop as well.
      {"CVE repair that closed its CVE", scanissue::New, cve_body,
       testing::FakeRunner::Ok("Upgraded:\n  alpha-2.0-1.noarch\n\nComplete!\n"), 0, "CVE修复成功",
       types::Json::array({"CVE-2026-0001"})},
      {"rollback", patchrollback::New,
       R"({"messageId":"m","historyId":"7","repos":"{\"repoParams\":[{\"id\":\"r\",\"url\":\"file:///r\"}]}"})",
       failed, 5, "回退错误"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::HandlerKit kit;
    HandlerDeps deps = kit.Deps();
    deps.host_root = std::string(OSKA_FIXTURES_DIR) + "/host_roots/rhel8";
    auto handler = row.make(deps);
    types::MessageExtend record;
    record.MsgKey = "m";
    record.Body = row.body;
    types::ExecutorTask task = handler->Executor({}, record);
    ASSERT_TRUE(task.HandlerEventFunc);

    {
      SCOPED_TRACE("the stop comes while the transaction runs");
      auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
      bool transaction_ran = false;
      AnswerAsTheHost(*kit.runner, row.transaction, [&, stop = stop] {
        transaction_ran = true;
        stop();
      });
      base::Result<std::string> bytes = task.HandlerEventFunc(ctx, record);
      EXPECT_TRUE(transaction_ran);
      ASSERT_TRUE(bytes.ok()) << "the transaction's failure was not answered: "
                              << bytes.error().text();
      base::Result<types::Result> answer = types::UnmarshalResult(*bytes);
      ASSERT_TRUE(answer.ok()) << *bytes;
      EXPECT_EQ(answer->Code, row.code);
      EXPECT_THAT(answer->Content, StartsWith(row.content));
      EXPECT_EQ(answer->MsgId, "m");
      if (!row.repaired.is_null()) {
        EXPECT_EQ(answer->Data["repairCveNames"], row.repaired);
      }
    }
    {
      SCOPED_TRACE("the stop came before the transaction: the checks are cut");
      kit.runner->Clear();
      auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
      stop();
      AnswerAsTheHost(*kit.runner, row.transaction,
                      [] { ADD_FAILURE() << "a transaction ran after the stop"; });
      base::Result<std::string> bytes = task.HandlerEventFunc(ctx, record);
      ASSERT_FALSE(bytes.ok()) << "answered: " << *bytes;
      EXPECT_EQ(bytes.error().text(), kCutByStopText);
    }
  }
}

}  // namespace
}  // namespace oska::event
