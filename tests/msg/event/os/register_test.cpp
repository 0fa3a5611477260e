// OSREGISTER against the simulator's HTTPS side, which serves a recording installer and a small
// image; the installer and systemctl run for real (stand-ins on PATH), and so does the clean-up
// of the install root's download directory.
#include "msg/event/os/register/register.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "msg/event/os/os_kit.h"
#include "msg/event/securityreinforce/world.h"
#include "support/handler_kit.h"
#include "support/scoped.h"
#include "utils/host.h"

namespace oska::event::os::osregister {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const auto* const kTrust = testing::HardeningTrust();

// The installer records the image's content, so this text in its log shows which file it found.
constexpr std::string_view kImage = "OSVOLTA IMAGE\n";

class OSRegisterTest : public ::testing::Test {
 protected:
  // The simulator serves files_ by request path and appends each request to record.jsonl. The two
  // Put calls publish the installer and the image at the paths the handler asks for, with the
  // agent's UUID in the image path.
  void SetUp() override {
    sim::ServerOptions o;
    o.cert = testing::TestCert().cert;
    o.key = testing::TestCert().key;
    o.files = files_.path();
    o.record = served_.path() / "record.jsonl";
    auto s = sim::ManagementServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
    Put("api/oska-os-upgrade/host/downloadInstallScriptFile",
        testing::ReadFile(fs::path(OSKA_FIXTURES_DIR) / "os/osvolta_install.sh"));
    Put("api/oska-os-upgrade/host/downloadInstallFile/agent-uuid-1", std::string(kImage));

    auto& base = *kit_.pool.options().AgentConfig->Base;
    // The server address carries a port; the installer must receive the host alone.
    base.ServerIP = fmt::format("127.0.0.1:{}", server_->port());
    base.ClientIP = "10.1.2.3";
    event::HandlerDeps deps = kit_.SystemDeps();
    // The handler downloads through tls_, declared last in the fixture.
    deps.tls = &tls_;
    deps.roles = world_.Launcher();
    handler_ = std::make_shared<OSRegister>(deps);
    auto arch = utils::GetOsArch();
    ASSERT_TRUE(arch.ok());
    // Downloads and the installer run in var/tmp/<arch>, which is the directory the installer
    // records first.
    work_ = kit_.AgentPath("var/tmp") / *arch;
  }

  void TearDown() override {
    // Advances the role clock until no launch is pending, so the handler's launch threads finish
    // before the handler goes.
    if (handler_) testing::FinishLaunches(world_, *handler_);
  }

  void Put(const std::string& rel, const std::string& content) {
    const fs::path p = files_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // What the installer recorded: its directory, the image it found, its arguments.
  std::vector<std::string> Installer() const {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(installer_log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Each record.jsonl line is one JSON request; it is reduced to "METHOD path" for order checks.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(served_.path() / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      out.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
    }
    return out;
  }

  testing::SwitchWorld world_;
  testing::TempDir files_{"oska-os-files"};
  testing::TempDir served_{"oska-os-served"};
  testing::TempDir log_dir_{"oska-os-installer"};
  fs::path installer_log_ = log_dir_.path() / "installer.log";
  testing::ScopedEnv installer_env_{"OSKA_INSTALLER_LOG", installer_log_.string()};
  std::unique_ptr<sim::ManagementServer> server_;
  testing::HandlerKit kit_;
  std::shared_ptr<OSRegister> handler_;
  fs::path work_;
  // Last, so that it goes first: its idle connections would keep the server waiting.
  net::TLSService tls_;
};

TEST_F(OSRegisterTest, InstallsChecksCleansUpAndStopsTheAgent) {
  // A value with shell syntax: it must reach the installer as one literal argument, and no file
  // named pwned may appear.
  const std::string log_id = "log 7; touch pwned";
  auto answer = testing::RunTask(*handler_, nlohmann::json{{"logId", log_id}}.dump());
  EXPECT_EQ(answer.result.Code, 0) << answer.result.Content;
  EXPECT_EQ(answer.result.Type, OSREGISTER);
  auto data = nlohmann::json::parse(answer.result.Data.dump());
  EXPECT_EQ(data["returncode"], 0);
  EXPECT_TRUE(data["runtime"].is_number_integer());

  // The installer script is fetched before the image, and both are fetched by POST.
  EXPECT_THAT(Requests(),
              ElementsAre("POST /api/oska-os-upgrade/host/downloadInstallScriptFile",
                          "POST /api/oska-os-upgrade/host/downloadInstallFile/agent-uuid-1"));
  // The installer ran in the working directory beside the image, with the server's host
  // without its port; the task's value stayed one argument.
  EXPECT_THAT(Installer(), ElementsAre(work_.string(), "OSVOLTA IMAGE", "-t", "agt", "-w",
                                       "127.0.0.1", "-a", "true", "-i", "10.1.2.3", "-n", log_id));
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
  // On success the downloaded files are removed from var/tmp.
  EXPECT_TRUE(kit_.Leftovers("var/tmp").empty());
  // Before the answer, only the module check has run; the agent's stop comes later through the
  // role.
  EXPECT_THAT(world_.Commands(), ElementsAre("systemctl is-active --quiet Strandway-agent"));

  testing::ExpectStopAfterFifteenSeconds(world_);
  EXPECT_THAT(world_.Launches(), ElementsAre("ostoolsSwitch"));
  EXPECT_TRUE(testing::Eventually([&] { return handler_->PendingLaunches() == 0; }));
}

TEST_F(OSRegisterTest, ABodyThatIsNotJsonStillRunsWithAnEmptyLogId) {
  // A body that is not JSON is logged once under the prefix and leaves logId empty. The installer
  // still gets "-n" followed by an empty argument.
  auto answer = testing::RunTask(*handler_, "not json");
  EXPECT_EQ(answer.result.Code, 0) << answer.result.Content;
  auto args = Installer();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-n");
  EXPECT_EQ(args.back(), "");
  EXPECT_EQ(kit_.logs.WithPrefix("解析json出错: ").size(), 1u);
  testing::ExpectStopAfterFifteenSeconds(world_);
}

// Every failure keeps the agent running: no clean-up, no stop.
TEST_F(OSRegisterTest, AFailedStepAnswersAndLeavesTheAgentRunning) {
  {
    SCOPED_TRACE("installer fails");
    testing::ScopedEnv exit("OSKA_INSTALLER_EXIT", "3");
    auto answer = testing::RunTask(*handler_, R"({"logId":"1"})");
    EXPECT_EQ(answer.result.Code, 20001);
    EXPECT_EQ(answer.result.Content, "安装介质错误:exit status 3");
    EXPECT_FALSE(Installer().empty());
    EXPECT_TRUE(world_.Commands().empty());
    EXPECT_TRUE(fs::exists(work_ / "osvolta_install.sh"));
    EXPECT_FALSE(kit_.logs.WithPrefix("installer warning").empty());
  }
  {
    SCOPED_TRACE("module not active");
    // Every systemctl call now exits 3, so the check after a successful install fails. The image
    // file, named osvolta-<arch>.iso, stays in the working directory.
    testing::ScopedEnv exit("OSKA_FAKE_SYSTEMCTL_EXIT", "3");
    auto answer = testing::RunTask(*handler_, R"({"logId":"1"})");
    EXPECT_EQ(answer.result.Code, 20001);
    EXPECT_EQ(answer.result.Content, "OS升级模块服务状态检查错误:exit status 3");
    EXPECT_TRUE(fs::exists(work_ / fmt::format("osvolta-{}.iso", work_.filename().string())));
  }
  {
    SCOPED_TRACE("image missing");
    fs::remove(files_.path() / "api/oska-os-upgrade/host/downloadInstallFile/agent-uuid-1");
    // Clearing var/tmp and the installer log keeps the files of earlier blocks from hiding what
    // this run does.
    fs::remove_all(kit_.AgentPath("var/tmp"));
    fs::remove(installer_log_);
    auto answer = testing::RunTask(*handler_, R"({"logId":"1"})");
    EXPECT_EQ(answer.result.Code, 20501);
    EXPECT_THAT(answer.result.Content,
                ::testing::StartsWith("下载介质ISO失败 : All attempts fail:\n#1: "
                                      "unexpected status code: 404"));
    // The script was downloaded before the image request got 404, so it is present, while the
    // installer never ran.
    EXPECT_TRUE(fs::exists(work_ / "osvolta_install.sh"));
    EXPECT_TRUE(Installer().empty());
  }
  {
    SCOPED_TRACE("installer missing");
    // With the script gone too, the first download fails with the same code 20501 and a different
    // message.
    fs::remove(files_.path() / "api/oska-os-upgrade/host/downloadInstallScriptFile");
    auto answer = testing::RunTask(*handler_, R"({"logId":"1"})");
    EXPECT_EQ(answer.result.Code, 20501);
    EXPECT_THAT(answer.result.Content, ::testing::StartsWith("下载介质失败 : All attempts fail:"));
  }
  // None of the four failures launched the role or stopped the agent.
  EXPECT_TRUE(world_.Launches().empty());
  EXPECT_FALSE(world_.SawCommand("systemctl stop oska-agent"));
}

TEST(OSRegisterCommandTest, TheInstallerLine) {
  EXPECT_EQ(InstallerHost("10.0.0.5:8443"), "10.0.0.5");
  EXPECT_EQ(InstallerHost("10.0.0.5"), "10.0.0.5");
  // Each value is single-quoted. An embedded quote becomes '\'' so the shell joins the pieces, and
  // "it's" becomes 'it'\''s'.
  EXPECT_EQ(InstallerCommand("/opt/oska-agent/var/tmp/x86_64/osvolta_install.sh", "10.0.0.5",
                             "10.0.0.9", "it's"),
            "sh '/opt/oska-agent/var/tmp/x86_64/osvolta_install.sh' -t agt -w '10.0.0.5' -a true "
            "-i '10.0.0.9' -n 'it'\\''s'");
}

}  // namespace
}  // namespace oska::event::os::osregister
