// The agent update handler. The version rules and the update information file as tables and
// small cases; both passes end to end: the package built here with rpmbuild and served by the
// simulator over HTTPS, checked and queried by the real rpm, installed by the agentUpdate role
// (this binary started again under the role name, as the agent starts itself) with the real
// dnf in a private installroot, and systemctl as a recording stand-in. The handler's waits run
// on a FakeClock; the restart is the end of the first pass's context.
#include "msg/event/agentupdate/agentupdate.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "msg/event/securityreinforce/world.h"
#include "process/roles.h"
#include "support/handler_kit.h"
#include "support/pkg_bed.h"
#include "support/recording_files.h"
#include "support/scoped.h"
#include "support/test_rpm.h"
#include "utils/cmd.h"
#include "utils/host.h"

namespace oska::event::agentupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto* const kTrust = testing::HardeningTrust();

// compareVersion returns -1, 0 or 1. Each row is checked in both orders, so the sign must flip and
// equal rows must stay 0.
TEST(CompareVersion, TheRulesOfTheVersionTexts) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  const Row rows[] = {
      {"2.1.0-3.tq10-x86_64", "2.1.1-1.tq10-x86_64", -1},   // patch 0 < 1
      {"2.1-5.tq10-x86_64", "2.1.0-5.tq10-x86_64", 0},      // a missing patch is 0
      {"1.2.3.4-7.tq10-x86_64", "0.0.0-7.tq10-x86_64", 0},  // four parts count as 0.0.0
      {"1.2.3.4-7.tq10", "0.0.1-1", -1},
      {"10.0-1-noarch", "9.9.9-1-noarch", 1},
      {"1.0-3.tq10", "1.0-12.tq10", -1},  // the release number compares as a number
      {"1.0-1-aarch64", "1.0-1-x86_64", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    auto ab = compareVersion(r.a, r.b);
    auto ba = compareVersion(r.b, r.a);
    ASSERT_TRUE(ab.ok()) << ab.error().text();
    ASSERT_TRUE(ba.ok()) << ba.error().text();
    EXPECT_EQ(*ab, r.order);
    EXPECT_EQ(*ba, -r.order);
  }
  // Each text is refused in either position: no release part, a non-numeric part or release, an
  // empty text, an empty component, or a leading letter.
  for (const char* bad : {"2.1.0", "2.a.0-1", "2.1.0-x.tq10", "", "2..1-1", "v2.1-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compareVersion(bad, "1.0-1").ok());
    EXPECT_FALSE(compareVersion("1.0-1", bad).ok());
  }
}

// parseVersion joins Version, Release and Architecture with dashes. Spaces around keys and colons
// are tolerated, a later Version line replaces an earlier one (giving "3-2-noarch"), and any
// missing field gives "".
TEST(ParseVersion, TakesVersionReleaseAndArchitectureFromRpmInfo) {
  const std::string info =
      "Name        : oska-agent\n"
      "Version     : 2.1.0\n"
      "Release     : 3.tq10\n"
      "Architecture: x86_64\n"
      "Install Date: Tue 15 Dec 2026\n"
      "Summary     : agent\n";
  EXPECT_EQ(parseVersion(info), "2.1.0-3.tq10-x86_64");
  EXPECT_EQ(parseVersion("Version: 1\nRelease: 2\n"), "");  // no architecture
  EXPECT_EQ(parseVersion("  Version : 1\nRelease : 2\nArchitecture : noarch\nVersion : 3\n"),
            "3-2-noarch");
  EXPECT_EQ(parseVersion("package oska-agent is not installed\n"), "");
}

// Release strings map to a package tag: V10 with or without SP1 gives tq10, V10(8U4) gives vx8,
// and CentOS7 comes back unchanged.
TEST(PackageReleaseTag, OneTagPerReleaseFamily) {
  const std::pair<const char*, const char*> rows[] = {
      {"V7(SP2)", "vx7"},   {"V10(8U4)", "vx8"}, {"V11", "tq11"},
      {"V10(SP1)", "tq10"}, {"V10", "tq10"},     {"CentOS7", "CentOS7"},
  };
  for (auto [release, tag] : rows) EXPECT_EQ(PackageReleaseTag(release), tag) << release;
}

// A missing file reads as ok with an empty messageId and is never removed. A present file is
// removed whether it parses or not, and each failure is logged with its own prefix.
TEST(CheckAgentUpdate, ReadsOnceAndRemovesTheFileWhateverItHolds) {
  testing::TempDir root;
  testing::LogCapture logs;
  testing::RecordingFiles files;
  const fs::path file = root.path() / "var/log/update_info.txt";
  // Nothing exists yet under root/var/log, so this is the missing-file case.
  auto none = CheckAgentUpdate(files, logs.logger(), root.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->messageId, "");

  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"messageId":"m1","currentVersion":"1.0","postScripts":"p"})";
  auto read = CheckAgentUpdate(files, logs.logger(), root.path());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->messageId, "m1");
  EXPECT_EQ(read->currentVersion, "1.0");
  EXPECT_FALSE(fs::exists(file));

  // messageId as a number fails the parse; the file is still removed.
  std::ofstream(file) << "{\"messageId\": 3}";
  EXPECT_FALSE(CheckAgentUpdate(files, logs.logger(), root.path()).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(logs.WithPrefix("解析JSON错误:").size(), 1u);

  // The earlier removal left the path free, so a directory now stands where the file belongs and
  // the read fails.
  fs::create_directories(file);  // unreadable as a file
  EXPECT_FALSE(CheckAgentUpdate(files, logs.logger(), root.path()).ok());
  EXPECT_EQ(logs.WithPrefix("读取文件错误:").size(), 1u);
  // Each file found went through the handler's files, the missing one not at all.
  EXPECT_EQ(files.Paths("Remove"), std::vector<std::string>(3, file.string()));
}

TEST(AgentUpdate, ABodyThatIsNotJsonIsRefused) {
  testing::HandlerKit kit;
  auto handler = kit.Make<AgentUpdate>();
  for (const char* body : {"not json", R"({"postScripts": 5})"}) {
    SCOPED_TRACE(body);
    auto a = testing::RunTask(*handler, body);
    // Bad bodies get 20401. Data still carries both keys, empty, and no command is run.
    EXPECT_EQ(a.result.Code, 20401);
    EXPECT_THAT(a.result.Content, StartsWith("解析JSON出错"));
    EXPECT_THAT(a.result.Content, ::testing::EndsWith(":"));
    EXPECT_EQ(a.result.Data, (types::Json{{"upgradedVersion", ""}, {"installedAt", ""}}));
    EXPECT_EQ(a.result.Type, AGENTUPDATE);
  }
  EXPECT_TRUE(kit.runner->Commands().empty());
}

TEST(AgentUpdate, AStateFileThatCannotBeReadStopsTheUpdate) {
  testing::HandlerKit kit;
  kit.pool.options().AgentConfig->Base->Version = "1.0";
  fs::create_directories(kit.AgentPath("var/log"));
  // A truncated state file: the handler stops with 20402, reports the configured version 1.0 as
  // upgradedVersion, and runs nothing.
  std::ofstream(kit.AgentPath("var/log/agentUpdate.json")) << "{\"messageId\":";
  auto handler = kit.Make<AgentUpdate>();
  auto a = testing::RunTask(*handler, R"({"postScripts":""})");
  EXPECT_EQ(a.result.Code, 20402);
  EXPECT_THAT(a.result.Content, StartsWith("检查更新状态失败"));
  EXPECT_EQ(a.result.Data["upgradedVersion"], "1.0");
  EXPECT_EQ(kit.logs.WithPrefix("解析JSON错误:").size(), 1u);
  EXPECT_TRUE(kit.runner->Commands().empty());
}

// The fake clock, which also keeps how long each named sleep was asked to last.
class AskingClock : public base::FakeClock {
 public:
  // Records the asked duration under its name before delegating, so a test can later advance
  // exactly that much. A repeated name keeps the latest duration.
  bool Sleep(const base::ContextPtr& ctx, std::chrono::nanoseconds d,
             std::string_view name) override {
    {
      base::MutexLock lock(mu_);
      asked_[std::string(name)] = d;
    }
    return FakeClock::Sleep(ctx, d, name);
  }
  // A name that never slept reads as zero.
  std::chrono::nanoseconds Asked(std::string_view name) {
    base::MutexLock lock(mu_);
    auto it = asked_.find(name);
    return it == asked_.end() ? std::chrono::nanoseconds{0} : it->second;
  }

 private:
  base::Mutex mu_;
  // std::less<> lets Asked look up a string_view without building a string.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> asked_ GUARDED_BY(mu_);
};

// The server with the agent's packages, the installroot with oska-agent 1.0-1, the systemctl
// stand-in and an install root shared with the role's process.
struct UpdateWorld {
  testing::HardeningWorld server;
  testing::PkgBed bed;  // after the server: its PATH is the one that counts
  testing::RpmBuilder rpms;
  testing::HandlerKit kit;
  testing::TempDir bin{"oska-update-bin"};
  // Held as unique_ptr so they can be set in the constructor body, once bin and kit exist.
  std::unique_ptr<testing::ScopedEnv> path, fake_log, home;
  AskingClock clock;
  std::string package_name;

  UpdateWorld() {
    fs::create_symlink(std::string(OSKA_FAKES_DIR) + "/systemctl", bin.path() / "systemctl");
    path = std::make_unique<testing::ScopedEnv>(
        "PATH", bin.path().string() + ":" + std::string(std::getenv("PATH")));
    fake_log = std::make_unique<testing::ScopedEnv>("OSKA_FAKE_LOG", bin.File("calls.log"));
    // The role runs in a process of its own and finds its paths through the environment.
    home = std::make_unique<testing::ScopedEnv>("OSKA_AGENT_HOME", kit.agent_root().string());
    fs::create_directories(kit.host_root() / "etc");
    std::ofstream(kit.host_root() / "etc/.productinfo") << "";

    auto& base = *kit.pool.options().AgentConfig->Base;
    base.Version = "1.0";
    const std::string url = server.Url("");  // https://127.0.0.1:PORT/
    base.ServerIP = url.substr(8, url.size() - 9);

    auto release = utils::GetOsRelease(kit.host_root());
    auto arch = utils::GetOsArch();
    // On failure package_name stays empty and the test is already marked failed.
    if (!release.ok() || !arch.ok()) {
      ADD_FAILURE() << "no release or architecture";
      return;
    }
    // For example, x86_64 on V10 gives "oska-agent-last-x86_64-tq10.rpm", the name the handler
    // downloads.
    package_name = "oska-agent-last-" + *arch + "-" + PackageReleaseTag(*release) + ".rpm";
  }

  // Builds oska-agent 1.0-1 and installs it with rpm -i, skipping the signature check, within
  // 120s. It is ready only if the bed then reports exactly oska-agent-1.0-1.
  bool Ready() {
    if (!bed.ok()) {
      ADD_FAILURE() << bed.error();
      return false;
    }
    auto old = rpms.Build("oska-agent", "1.0", "1");
    if (!old.ok()) {
      ADD_FAILURE() << old.error().text();
      return false;
    }
    utils::CmdResult r =
        utils::RunCmdSysctl("rpm -i --nosignature -- " + utils::ShellQuote(old->string()), 120);
    if (r.error) {
      ADD_FAILURE() << r.error->text() << r.std_err;
      return false;
    }
    return bed.Installed("oska-agent") == "oska-agent-1.0-1";
  }
  // Places the package where the server serves the agent's last package, replacing any earlier
  // offer.
  void Offer(const fs::path& rpm) {
    const fs::path at = server.dir() / "files/torva-manager/client-last-agent" / package_name;
    fs::create_directories(at.parent_path());
    fs::copy_file(rpm, at, fs::copy_options::overwrite_existing);
  }
  bool OfferVersion(const std::string& version) {
    auto rpm = rpms.Build("oska-agent", version, "1");
    if (!rpm.ok()) {
      ADD_FAILURE() << rpm.error().text();
      return false;
    }
    Offer(*rpm);
    return true;
  }
  HandlerDeps Deps() {
    HandlerDeps deps = server.Deps(kit);
    deps.clock = &clock;
    return deps;
  }
  fs::path StateFile() const { return kit.AgentPath("var/log/agentUpdate.json"); }
  std::string Calls() const { return testing::ReadFile(bin.File("calls.log")); }
  // Builds a record with an empty pre-scripts field, under the key spelled as the handler reads
  // it, and the post script "echo post".
  static types::MessageExtend Record(const std::string& id) {
    types::MessageExtend record;
    record.MsgKey = id;
    record.Body = R"({"preScrips":"","postScripts":"echo post"})";
    return record;
  }
};

TEST(AgentUpdate, UpdatesAcrossARestartAndReportsOnTheSecondPass) {
  UpdateWorld w;
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.OfferVersion("1.1"));

  auto first = w.kit.Make<AgentUpdate>(w.Deps());
  auto [ctx, restart] = base::Context::WithCancel(base::Context::Background());
  // Starts as an ok empty string, so a failed result afterwards proves the pass ended with an
  // error.
  base::Result<std::string> first_answer = std::string();
  // The init-capture copies ctx, because a structured binding cannot be named in a lambda capture
  // before C++20.
  std::thread pass([&, ctx = ctx] {
    const types::MessageExtend record = w.Record("m1");
    first_answer = first->Executor({}, record).HandlerEventFunc(ctx, record);
  });

  // By the time the handler sleeps on "agent update start", it has written the state file and
  // called nothing yet.
  ASSERT_TRUE(w.clock.WaitEntered("agent update start", 1, 60s));
  auto state = nlohmann::json::parse(testing::ReadFile(w.StateFile()));
  EXPECT_EQ(state, (nlohmann::json{{"messageId", "m1"},
                                   {"currentVersion", "1.0-1-noarch"},
                                   {"preScriptsStdout", ""},
                                   {"postScripts", "echo post"}}));
  // The state file is pretty-printed with two-space indentation.
  EXPECT_THAT(testing::ReadFile(w.StateFile()), HasSubstr("\n  \"messageId\": \"m1\""));
  struct stat st {};
  ASSERT_EQ(::stat(w.StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(w.Calls(), "");

  // Ending the 5-second start wait lets the handler launch the role and then sleep on "agent
  // update restart".
  w.clock.Advance(5s);
  ASSERT_TRUE(w.clock.WaitEntered("agent update restart", 1, 10s));
  // The role installs with the real dnf, so the poll allows 120s and prints the role's log on
  // failure.
  ASSERT_TRUE(testing::Eventually(
      [&] { return w.Calls().find("systemctl restart oska-agent") != std::string::npos; }, 120s))
      << testing::ReadFile(process::RoleLogPath(process::kAgentUpdate));
  // daemon-reload comes before the restart, and nothing else is called.
  EXPECT_EQ(w.Calls(), "systemctl daemon-reload\nsystemctl restart oska-agent\n");
  EXPECT_EQ(w.bed.Installed("oska-agent"), "oska-agent-1.1-1");
  EXPECT_THAT(testing::ReadFile(w.kit.AgentPath("var/log/update.log")), HasSubstr("Complete!"));

  // The restart ends the first pass without an answer.
  restart();
  pass.join();
  EXPECT_FALSE(first_answer.ok());
  // The first handler is gone before the second one starts, as after a real restart.
  first.reset();

  // The new handler finds the m1 state file and reports success with both versions; installedAt
  // stays empty.
  auto second = w.kit.Make<AgentUpdate>(w.Deps());
  auto a = testing::RunTask(*second, w.Record("m1").Body, "m1");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_EQ(a.result.Content, "升级成功， 升级前版本： 1.0-1-noarch, 升级后版本：1.1-1-noarch");
  EXPECT_EQ(a.result.Data["upgradedVersion"], "1.1-1-noarch");
  EXPECT_EQ(a.result.Data["installedAt"], "");
  EXPECT_EQ(a.result.MsgId, "m1");

  // The state file of m1 is no pending update of another message.
  auto other = testing::RunTask(*second, w.Record("m2").Body, "m2");
  EXPECT_EQ(other.result.Code, 0);
  EXPECT_EQ(other.result.Content, "已经是最新的版本，无需升级");
}

TEST(AgentUpdate, AStopDuringTheFirstPassSendsNothing) {
  UpdateWorld w;
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.OfferVersion("1.1"));
  auto handler = w.kit.Make<AgentUpdate>(w.Deps());
  // The agent is stopping: the download and the package checks cannot finish.
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the pass begins, so no state file is written and 1.0-1 stays
  // installed.
  stop();
  const types::MessageExtend record = w.Record("m1");
  base::Result<std::string> answer = handler->Executor({}, record).HandlerEventFunc(ctx, record);
  // The streamed answer is evaluated only when the expectation fails, that is when answer holds a
  // value.
  EXPECT_FALSE(answer.ok()) << "answered: " << *answer;
  EXPECT_FALSE(fs::exists(w.StateFile()));
  EXPECT_EQ(w.bed.Installed("oska-agent"), "oska-agent-1.0-1");
}

TEST(AgentUpdate, WithoutARestartTheInstalledVersionDecides) {
  UpdateWorld w;
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.OfferVersion("1.1"));
  std::vector<std::string> launched;

  {
    SCOPED_TRACE("the role never ran: nothing changed");
    HandlerDeps deps = w.Deps();
    // This launcher records the role's first argument and installs nothing.
    deps.roles = [&](std::string_view, const std::vector<std::string>& args, const log::Logger&) {
      launched.push_back(args.at(0));
      return base::Ok();
    };
    auto handler = w.kit.Make<AgentUpdate>(deps);
    testing::TaskAnswer answer;
    // RunTask runs on a thread because the test must advance the clock while the handler waits.
    std::thread pass([&] { answer = testing::RunTask(*handler, w.Record("m1").Body, "m1"); });
    ASSERT_TRUE(w.clock.WaitEntered("agent update start", 1, 60s));
    w.clock.Advance(5s);
    ASSERT_TRUE(w.clock.WaitEntered("agent update restart", 1, 10s));
    // No failure is answered while the role may still be inside its own limits.
    EXPECT_GT(w.clock.Asked("agent update restart"), process::kAgentUpdateRoleLimit);
    // Advancing by exactly the asked duration ends the restart wait.
    w.clock.Advance(w.clock.Asked("agent update restart"));
    pass.join();
    // The role never ran and the version did not change, so the answer is 20402 with the
    // configured 1.0.
    EXPECT_EQ(answer.result.Code, 20402);
    EXPECT_EQ(answer.result.Content, "升级失败");
    EXPECT_EQ(answer.result.Data["upgradedVersion"], "1.0");
    // The role is given the downloaded package at bk/<package_name> under the agent root.
    EXPECT_EQ(launched, std::vector<std::string>{w.kit.AgentPath("bk/" + w.package_name).string()});
  }
  {
    SCOPED_TRACE("installed, but the service could not be restarted");
    // Drops the state file left by the first block, so this pass starts as a new update.
    std::filesystem::remove(w.StateFile());
    testing::ScopedEnv fail("OSKA_FAKE_SYSTEMCTL_EXIT", "1");
    auto handler = w.kit.Make<AgentUpdate>(w.Deps());
    testing::TaskAnswer answer;
    std::thread pass([&] { answer = testing::RunTask(*handler, w.Record("m1").Body, "m1"); });
    // The same clock serves both blocks, so its named sleeps are now entered for the second time.
    ASSERT_TRUE(w.clock.WaitEntered("agent update start", 2, 60s));
    w.clock.Advance(5s);
    ASSERT_TRUE(w.clock.WaitEntered("agent update restart", 2, 10s));
    ASSERT_TRUE(testing::Eventually([&] { return !w.Calls().empty(); }, 120s));
    EXPECT_TRUE(testing::Eventually(
        [&] { return w.bed.Installed("oska-agent") == "oska-agent-1.1-1"; }, 10s));
    w.clock.Advance(w.clock.Asked("agent update restart"));
    pass.join();
    EXPECT_EQ(w.Calls(), "systemctl daemon-reload\n");
    // The installed version is 1.1, so the answer is still success even though the restart failed.
    EXPECT_EQ(answer.result.Code, 0);
    EXPECT_EQ(answer.result.Content,
              "升级成功， 升级前版本： 1.0-1-noarch, 升级后版本：1.1-1-noarch");
  }
}

TEST(AgentUpdate, ADamagedPackageIsRefusedBeforeAnythingIsRecorded) {
  UpdateWorld w;
  ASSERT_TRUE(w.Ready());
  auto rpm = w.rpms.Build("oska-agent", "1.1", "1");
  ASSERT_TRUE(rpm.ok());
  auto bad = w.rpms.Damaged(*rpm);
  ASSERT_TRUE(bad.ok());
  w.Offer(*bad);
  int launches = 0;
  HandlerDeps deps = w.Deps();
  deps.roles = [&](std::string_view, const std::vector<std::string>&, const log::Logger&) {
    ++launches;
    return base::Ok();
  };
  auto handler = w.kit.Make<AgentUpdate>(deps);
  auto a = testing::RunTask(*handler, w.Record("m1").Body, "m1");
  // The damaged package fails the check: no role launch, no state file, nothing left in bk, and
  // 1.0-1 still installed.
  EXPECT_EQ(a.result.Code, 20402);
  EXPECT_EQ(a.result.Content, "升级包校验失败");
  EXPECT_EQ(a.result.Data["upgradedVersion"], "1.0");
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(fs::exists(w.StateFile()));
  EXPECT_TRUE(w.kit.Leftovers("bk").empty());
  EXPECT_EQ(w.bed.Installed("oska-agent"), "oska-agent-1.0-1");

  // Nothing offered at all: the download's retries wait on the real clock.
  fs::remove(w.server.dir() / "files/torva-manager/client-last-agent" / w.package_name);
  deps = w.Deps();
  // Nothing would advance a fake clock during the retries, so this handler uses the system clock.
  deps.clock = &base::SystemClock();
  auto real_clock = w.kit.Make<AgentUpdate>(deps);
  auto missing = testing::RunTask(*real_clock, w.Record("m2").Body, "m2");
  EXPECT_EQ(missing.result.Code, 20402);
  EXPECT_EQ(missing.result.Content, "升级包获取失败");
}

}  // namespace
}  // namespace oska::event::agentupdate

// The agent starts itself again under a role name; so does this test binary.
int main(int argc, char** argv) {
  // When the binary was started under a role name, RegisterAgentProcess returns that role's exit
  // code and the tests never run.
  if (auto code = oska::process::RegisterAgentProcess(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
