/*
 * Tests the Register scan handler against a fake command runner. The fixture writes a catalogue
 * host root and answers each command by the prefix it starts with. Each test edits those answers,
 * runs the handler once, and checks the ordered JSON data, the result code and content, and the
 * commands the runner saw. The failure tests replace a single answer and expect the scan to stop
 * with empty defaults. The last test checks only the Executor rule against cache counters.
 */
#include "msg/event/register/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/config_host.h"
#include "support/handler_kit.h"

namespace oska::event::sysregister {
namespace {

using testing::FakeRunner;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact package query string. The fixture answers it by prefix, and DescribesTheHost expects
// it as the second command issued.
constexpr const char* kRpm =
    "rpm -qa --qf '%{name} %{version} %{release} %{arch} %{installtime} %{epoch}\n'";
// Two package lines, one with the "(none)" epoch and one with epoch 3. The answer's packages
// stdout must equal this text byte for byte.
constexpr const char* kPackages =
    "bash 5.1.8 6.el9 x86_64 1700000000 (none)\nbeta 1.0 1 noarch 1700000001 3\n";

// Answers the scan's commands by what they start with; the rest succeed with no output (the
// interface listing included: no interfaces).
class RegisterTest : public ::testing::Test {
 protected:
  RegisterTest() {
    testing::WriteCatalogueHost(kit_.host_root());
    testing::WriteHostFile(kit_.host_root(), "/etc/redhat-release", "Torva Linux release 9.2\n");
    // Keys are command prefixes. A std::map iterates them in sorted order, so if one key were a
    // prefix of another, the one that sorts first would answer.
    answers_ = {
        {"sysctl -a", FakeRunner::Ok("vm.swappiness = 30\n")},
        {kRpm, FakeRunner::Ok(kPackages)},
        {"cat " + kit_.HostPath("/etc/redhat-release").string(),
         FakeRunner::Ok("Torva Linux release 9.2\n")},
        {"cat " + kit_.HostPath("/proc/cpuinfo").string(), FakeRunner::Ok("4\n")},
        {"hostname", FakeRunner::Ok("node-7")},
        {"cat " + kit_.HostPath("/proc/version").string(), FakeRunner::Ok("5.14.0-1.x86_64")},
    };
    // Any command that no prefix matches succeeds with empty output, which is how the interface
    // listing yields no interfaces. The lambda captures this, so a test can change answers_ after
    // construction and before Run.
    kit_.runner->AnswerOthers([this](const FakeRunner::Call& call) {
      for (const auto& [prefix, answer] : answers_) {
        // rfind(prefix, 0) == 0 is a starts-with test. For example, "hostname | tr -d '\n'" is
        // answered by the "hostname" entry.
        if (call.command.rfind(prefix, 0) == 0) return answer;
      }
      return FakeRunner::Ok();
    });
  }

  // The body "ignored {" is not valid JSON, yet DescribesTheHost expects code 0, so the scan never
  // parses its body.
  testing::TaskAnswer Run() { return testing::RunTask(*kit_.Make<Register>(), "ignored {"); }

  testing::HandlerKit kit_;
  std::map<std::string, utils::CmdResult> answers_;
};

TEST_F(RegisterTest, DescribesTheHost) {
  auto a = Run();
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  EXPECT_EQ(a.result.Content, "");
  EXPECT_EQ(a.result.Type, REGISTER);
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  const auto& d = a.result.Data;
  EXPECT_EQ(d["config"]["app"]["limits"]["* soft nofile"], "1024");
  EXPECT_EQ(d["config"]["kernel"]["vm.swappiness"], "30");
  EXPECT_EQ(d["packages"],
            (nlohmann::ordered_json{{"stdout", kPackages}, {"stderr", ""}, {"returncode", 0}}));
  EXPECT_EQ(d["systeminfo"]["stdout"], "Torva Linux release 9.2\n");
  EXPECT_EQ(d["net_interface"], nlohmann::ordered_json::array());
  EXPECT_EQ(d["baseinfo"], (nlohmann::ordered_json{{"cpu", {{"num", 4}}},
                                                   {"hostname", {{"name", "node-7"}}},
                                                   {"kernel_release", "5.14.0-1.x86_64"}}));
  // Key order of the answer as the server reads it.
  std::vector<std::string> keys;
  // items() on ordered_json yields keys in insertion order, which is what the key order check
  // compares.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "packages", "systeminfo", "net_interface",
                                            "baseinfo"}));

  auto commands = kit_.runner->Commands();
  // Seven commands in all. Only indices 0, 1, 5 and 6 are pinned; the release read, the cpu count
  // and the interface listing fill 2 to 4 in an order left unchecked.
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[0], "sysctl -a");
  EXPECT_EQ(commands[1], kRpm);
  EXPECT_EQ(commands[5], "hostname | tr -d '\n'");
  EXPECT_EQ(commands[6],
            "cat " + kit_.HostPath("/proc/version").string() + " | awk '{print $3}' | tr -d '\n'");
  // Every call, including the unchecked ones, must carry the same 30-second timeout.
  for (const auto& call : kit_.runner->Calls()) EXPECT_EQ(call.timeout, 30);
}

TEST_F(RegisterTest, AProductInfoFileIsPreferredToTheReleaseFile) {
  // The release file from the fixture stays in place, so the expected stdout shows the product
  // info file wins when both exist.
  testing::WriteHostFile(kit_.host_root(), "/etc/.productinfo", "Torva Server V10 (SP1)\n");
  answers_.emplace("cat " + kit_.HostPath("/etc/.productinfo").string(),
                   FakeRunner::Ok("Torva Server V10 (SP1)\n"));
  auto a = Run();
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  EXPECT_EQ(a.result.Data["systeminfo"]["stdout"], "Torva Server V10 (SP1)\n");
}

TEST_F(RegisterTest, TheFirstFailingStepEndsTheScanWithEmptyData) {
  struct Case {
    const char* name;
    std::string command;
    utils::CmdResult answer;
    std::int64_t code;
    std::string content;
  };
  // A result whose only content is the runner's timeout error. This case expects code 20002, while
  // every other failure here gives 20001.
  utils::CmdResult timeout;
  timeout.error = utils::CmdTimeoutError();
  const std::vector<Case> cases = {
      {"rpm fails", kRpm, FakeRunner::Exit(1, "", "rpmdb: locked"), 20001, "exit status 1"},
      {"release times out", "cat " + kit_.HostPath("/etc/redhat-release").string(), timeout, 20002,
       "执行任务超时"},
      {"cpu count is not a number", "cat " + kit_.HostPath("/proc/cpuinfo").string(),
       FakeRunner::Ok("many\n"), 20001, "invalid processor count \"many\""},
      {"hostname fails", "hostname", FakeRunner::Exit(2), 20001, "exit status 2"},
      {"kernel release fails", "cat " + kit_.HostPath("/proc/version").string(),
       FakeRunner::Exit(3), 20001, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // answers_ is saved and restored around each case, so each run differs from the fixture by
    // exactly one answer. operator[] overwrites the existing prefix entry.
    auto saved = answers_;
    answers_[c.command] = c.answer;
    auto a = Run();
    answers_ = saved;
    EXPECT_EQ(a.result.Code, c.code);
    EXPECT_EQ(a.result.Content, c.content);
    // These checks hold even when earlier steps succeeded; for example, rpm already answered
    // before hostname fails. So a failure discards the whole collected data, not just the failing
    // field.
    EXPECT_EQ(a.result.Data["packages"]["stdout"], "");
    EXPECT_EQ(a.result.Data["baseinfo"]["cpu"]["num"], 0);
    EXPECT_EQ(a.result.Data["config"]["app"]["limits"], nlohmann::ordered_json::object());
  }
}

TEST_F(RegisterTest, AnInterfaceWithoutDriverInformationFailsTheScan) {
  // The listing names an interface this network namespace does not have.
  answers_.emplace("export LANG=", FakeRunner::Ok("nosuch9,52:54:00:12:34:56,\n"));
  auto a = Run();
  EXPECT_EQ(a.result.Code, 20001);
  EXPECT_THAT(a.result.Content, HasSubstr("nosuch9"));
  EXPECT_EQ(a.result.Data["net_interface"], nlohmann::ordered_json::array());
}

TEST_F(RegisterTest, AFailedCatalogueReadAnswersBeforeAnyPackageQuery) {
  // Deleting limits.conf makes the catalogue read fail. The expected command list shows the read
  // happens after "sysctl -a" and before the rpm query.
  std::filesystem::remove(kit_.HostPath("/etc/security/limits.conf"));
  auto a = Run();
  EXPECT_EQ(a.result.Code, 20001);
  EXPECT_THAT(a.result.Content, StartsWith("error: "));
  EXPECT_EQ(kit_.runner->Commands(), std::vector<std::string>{"sysctl -a"});
}

TEST(RegisterRow, RunsBesideAnyOtherWorkButNotBesideAnotherScan) {
  testing::HandlerKit kit;
  auto handler = kit.Make<Register>();
  // Any one of these other kinds of work being counted as running gives a task with no conflict
  // that is allowed to run.
  for (std::int64_t running : {SCRIPT, PATCHINSTALL, WRITECONFIG, SECURITYREINFORCEEXEC}) {
    SCOPED_TRACE(running);
    utils::CacheStatMap stats = NewCacheStatMap();
    stats.at(running)->Increment();
    types::ExecutorTask task = handler->Executor(stats, {});
    EXPECT_FALSE(task.HasConflictEvent);
    EXPECT_TRUE(task.IsRunning);
  }
  utils::CacheStatMap stats = NewCacheStatMap();
  stats.at(REGISTER)->Increment();
  // A REGISTER already counted in stats is the one case where the new scan is not allowed to run.
  EXPECT_FALSE(handler->Executor(stats, {}).IsRunning);
}

}  // namespace
}  // namespace oska::event::sysregister
