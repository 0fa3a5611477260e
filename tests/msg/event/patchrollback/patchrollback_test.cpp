// The rollback's body checks, command and classification through the recording runner; the
// undo of a real transaction is in the patch install folder's package test.
#include "msg/event/patchrollback/patchrollback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/handler_kit.h"
#include "support/pkg_fake_host.h"

namespace oska::event::patchrollback {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Body(const std::string& history_id, const std::string& repos) {
  return types::Json{{"messageId", "m"}, {"historyId", history_id}, {"repos", repos}}.dump();
}
const std::string kRepos =
    R"({"repoParams":[{"id":"a","url":"file:///a"},{"id":"b","url":"file:///b"}]})";

// A command that exits 0 with both outputs.
utils::CmdResult OkWith(std::string out, std::string err) {
  return {std::move(out), std::move(err), 0, std::nullopt};
}

// The repository file a command names, or "".
std::string RepoFileOf(const std::string& command) {
  auto at = command.find("--config '");
  if (at == std::string::npos) return "";
  at += 10;
  return command.substr(at, command.find('\'', at) - at);
}

struct RollbackRun {
  testing::TaskAnswer answer;
  std::vector<std::string> commands;
  std::string repo_file;
};

// One task on a root host with dnf whose undo command answers `undo`.
RollbackRun RunRollback(const std::string& body, const std::string& release_root,
                        utils::CmdResult undo) {
  testing::HandlerKit kit;
  testing::PkgFakeHost host(kit, release_root);
  RollbackRun run;
  kit.runner->AnswerOthers([&](const testing::FakeRunner::Call& call) {
    run.repo_file = RepoFileOf(call.command);
    return undo;
  });
  auto handler = kit.Make<PatchRollback>(host.deps());
  run.answer = testing::RunTask(*handler, body);
  run.commands = kit.runner->Commands();
  if (!run.repo_file.empty()) {
    EXPECT_FALSE(std::filesystem::exists(run.repo_file));
  }
  return run;
}

TEST(PatchRollbackTest, BodiesThatNameNoUsableRepositories) {
  struct Row {
    std::string body;
    std::int64_t code;
    std::string content_start;
  };
  for (const Row& row : std::vector<Row>{
           {Body("12", ""), 20505, "下发任务的软件包组为空"},
           {R"({"historyId":"12"})", 20505, "下发任务的软件包组为空"},
           {Body("12", R"({"repoParams":[]})"), 20505, "下发任务的软件包组为空"},
           {Body("12", "not json"), 20506, "Invalid repos format: "},
           {"not json", 20506, "解析JSON出错"},
           {R"({"repos":{"repoParams":[]}})", 20506, "解析JSON出错json: cannot unmarshal object"},
           {Body("12", R"({"repoParams":[{"id":"a]\ngpgcheck=0","url":"x"}]})"), 20506,
            "配置文件生成失败: "},
       }) {
    SCOPED_TRACE(row.body);
    RollbackRun run = RunRollback(row.body, "v10", testing::FakeRunner::Ok());
    EXPECT_EQ(run.answer.result.Code, row.code);
    EXPECT_THAT(run.answer.result.Content, StartsWith(row.content_start));
    EXPECT_EQ(run.answer.result.Data, types::Json::object());
    EXPECT_THAT(run.commands, ElementsAre());
  }
}

TEST(PatchRollbackTest, CommandOnAServicePackReleaseAndOnV10) {
  RollbackRun sp1 =
      RunRollback(Body("12", kRepos), "v10_sp1", testing::FakeRunner::Ok("Complete!\n"));
  ASSERT_EQ(sp1.commands.size(), 3u);
  EXPECT_EQ(sp1.commands[2], "LANG=en_US.UTF-8 dnf --config '" + sp1.repo_file +
                                 "' --disablerepo='*' --enablerepo='a,b' --assumeyes --best "
                                 "--setopt=install_weak_deps=False history undo '12'");
  EXPECT_EQ(sp1.answer.result.Code, 0);
  EXPECT_EQ(sp1.answer.result.Type, PATCHROllBACK);

  RollbackRun v10 = RunRollback(Body("12", kRepos), "v10", testing::FakeRunner::Ok("Complete!\n"));
  ASSERT_EQ(v10.commands.size(), 3u);
  EXPECT_EQ(v10.commands[2], "LANG=en_US.UTF-8 dnf --config '" + v10.repo_file +
                                 "' --disablerepo='*' --enablerepo='a,b' --assumeyes history "
                                 "undo '12'");
}

TEST(PatchRollbackTest, HistoryIdThatCouldBeAnOptionIsRefused) {
  for (const char* id : {"", "-1", "--nogpgcheck"}) {
    SCOPED_TRACE(id);
    RollbackRun run = RunRollback(Body(id, kRepos), "v10", testing::FakeRunner::Ok("Complete!\n"));
    EXPECT_EQ(run.answer.result.Code, 20506);
    EXPECT_THAT(run.answer.result.Content, StartsWith("回滚失败: 历史事务ID不合法"));
    EXPECT_THAT(run.commands, ElementsAre());
  }
}

TEST(PatchRollbackTest, OutcomesOfTheUndo) {
  struct Row {
    const char* name;
    utils::CmdResult undo;
    std::int64_t code;
    std::string content;
    types::Json std_err;
  };
  const std::string v7_out = "Removed:\n  alpha.noarch 0:1.0-1\n\nComplete!\n";
  for (const Row& row : std::vector<Row>{
           {"no Complete!, no error lines", testing::FakeRunner::Ok("Running transaction\n"), 10,
            "补丁回退软件包错误", types::Json::array()},
           {"unfinished transactions", OkWith("", "There are unfinished transactions remaining.\n"),
            10, "补丁回退软件包错误",
            types::Json::array({"There are unfinished transactions remaining.", ""})},
           {"failed with an error",
            testing::FakeRunner::Exit(1, "", "Error: History undo failed\n"), 5, "回退错误",
            types::Json::array({"Error: History undo failed", "", "exit status 1"})},
           {"nothing to do", OkWith("Nothing to do.\nComplete!\n", "Warning, problems\n"), 5,
            std::string(kNoOpText), types::Json::array()},
           {"undone on V10: the yum-style summary", testing::FakeRunner::Ok(v7_out), 0,
            "已删除软件包：alpha-1.0-1.noarch\n", types::Json::array()},
       }) {
    SCOPED_TRACE(row.name);
    RollbackRun run = RunRollback(Body("3", kRepos), "v10", row.undo);
    EXPECT_EQ(run.answer.result.Code, row.code);
    EXPECT_EQ(run.answer.result.Content, row.content);
    EXPECT_EQ(run.answer.result.Data["stderr"], row.std_err);
    EXPECT_TRUE(run.answer.result.Data["stdout"].is_array());
    EXPECT_FALSE(run.repo_file.empty());
  }
}

TEST(PatchRollbackTest, NotRootAnswersTheCheck) {
  testing::HandlerKit kit;
  testing::PkgFakeHost host(kit, "v10");
  kit.runner->Answer(testing::kRootIdCommand, testing::FakeRunner::Ok("uid=1000(u) gid=1000(u)"));
  auto handler = kit.Make<PatchRollback>(host.deps());
  testing::TaskAnswer a = testing::RunTask(*handler, Body("3", kRepos));
  EXPECT_EQ(a.result.Code, 1);
  EXPECT_EQ(a.result.Content, "需要root权限");
  EXPECT_THAT(a.result.Data["stdout"][0].get<std::string>(), HasSubstr("当前用户uid=1000(u)"));
  EXPECT_THAT(kit.runner->Commands(), ElementsAre(testing::kRootIdCommand));
}

}  // namespace
}  // namespace oska::event::patchrollback
