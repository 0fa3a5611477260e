// The agent binary's start-up and shutdown as an operator sees them.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_harness.h"
#include "support/mosquitto_fixture.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

using namespace std::chrono_literals;

// Only the first occurrence of `from` is replaced, and an absent `from` leaves the text unchanged;
// for example Replace("a: 5\nb: 5", "5", "4") gives "a: 4\nb: 5". A case whose pattern is missing
// from the config therefore runs on the unedited file.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Each test gets its own broker and agent home; SetUp writes the payload key and a basic config
// that points at that broker's port, so tests only start the agent or rewrite the config.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = MosquittoBroker::Start();
    // A fatal failure here ends SetUp, and googletest then skips the test body, so no test runs
    // without a broker.
    ASSERT_TRUE(broker.ok()) << broker.error().text();
    broker_ = std::move(broker).value();
    home_.WritePayloadKey();
    home_.WriteConfig(home_.BasicConfig(broker_->port()));
  }

  // The helper returns a value, and ASSERT only works in functions returning void, so a failed
  // start is recorded with EXPECT instead.
  AgentProcess StartAgent(const std::vector<std::string>& args = {"start"}) {
    auto agent = AgentProcess::Start(home_.root(), args);
    EXPECT_TRUE(agent.ok());
    return std::move(agent).value();
  }

  std::unique_ptr<MosquittoBroker> broker_;
  AgentHome home_;
};

TEST_F(StartTest, SigtermEndsWithStatusZeroAfterTheExitLine) {
  AgentProcess agent = StartAgent({});  // no arguments means start
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  agent.Signal(SIGTERM);
  // Wait gives an empty optional when the process has not ended within the limit; the later "still
  // running" checks rely on this.
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  std::string out = agent.Output();
  EXPECT_NE(out.find("receive signalsCtx done,pre exit!"), std::string::npos);
  EXPECT_NE(out.find("***************** oska-agent exit bye! *****************"),
            std::string::npos);
  // The start line in the agent's layout, on standard output and in the log file alike.
  const std::string start_line =
      "[DEBUG] [agent-server] [" + std::to_string(agent.pid()) + "] [/src/commands/start.cpp:";
  EXPECT_NE(out.find(start_line), std::string::npos) << out;
  // The same line must also reach the log file under the home's var/log/logs, not only standard
  // output.
  std::string file = ReadFile(home_.root() / "var/log/logs/oska-agent.log");
  EXPECT_NE(file.find(start_line), std::string::npos);
  EXPECT_NE(file.find("*************  agent server start **********************"),
            std::string::npos);
  // The agent's life at info level; the MQTT library's memory report at exit is no error.
  for (const char* info : {"[INFO] [agent-server] [", "oska-agent started: broker session up",
                           "mqtt connected, subscribed to agent/agent-under-test"}) {
    EXPECT_NE(out.find(info), std::string::npos) << info;
  }
  EXPECT_EQ(out.find("[ERROR] [agent-server] [mqtt]"), std::string::npos) << out;
}

// A crash mid-mirror leaves the rsync password in its file; the next start removes it before
// any task runs.
TEST_F(StartTest, TheRsyncPasswordFileACrashLeftIsRemovedAtStart) {
  // The file sits where the agent keeps the rsync password during a mirror; writing it before the
  // start stands in for a run that crashed mid-mirror.
  const std::filesystem::path password = home_.root() / "etc/reporsyncsec";
  { std::ofstream(password) << "mirror-pw\n"; }
  AgentProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  EXPECT_FALSE(std::filesystem::exists(password));
  EXPECT_NE(agent.Output().find("rsync password file left by an earlier run removed"),
            std::string::npos);
  agent.Signal(SIGTERM);
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
}

// A log_level edit is taken live and the agent keeps running, while a client_ip edit ends the run
// with status 1.
TEST_F(StartTest, OtherEditsKeepRunningAndANewClientIpEndsWithStatusOne) {
  AgentProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  std::string config = home_.BasicConfig(broker_->port());
  home_.WriteConfig(Replace(config, "log_level: 5", "log_level: 4"));
  ASSERT_TRUE(agent.WaitForOutput("cfg change!", 10s)) << agent.Output();
  // No value after half a second shows the agent survived the first edit.
  EXPECT_FALSE(agent.Wait(500ms).has_value()) << "an unrelated edit ended the run";

  // The watch ignores changes within 200 ms of the last accepted one.
  std::this_thread::sleep_for(300ms);
  // This edit starts from the unedited config, so it also puts log_level back to 5; the 300 ms
  // pause before it keeps it outside the 200 ms window.
  home_.WriteConfig(Replace(config, "client_ip: 127.0.0.1", "client_ip: 10.1.2.3"));
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent.Output().find("cfg change receive signalsCtx done,pre exit!"), std::string::npos);
}

// One refused configuration: a name for the trace, a capture-less lambda (which converts to this
// function pointer) that edits the basic config, and text the output must contain.
struct BadStart {
  const char* name;
  std::string (*edit)(const std::string& config);
  const char* expected;
};

TEST_F(StartTest, BadConfigurationsEndWithStatusOne) {
  // For the log_level case the expected text is empty, and find("") returns 0, so that case only
  // checks the exit status. The db case keeps everything before "db:\n" and so drops the db
  // section and all that follows it.
  const BadStart cases[] = {
      {"no db section", [](const std::string& c) { return c.substr(0, c.find("db:\n")); },
       "配置解析错误:[options pkg agentConfig Db yaml is nil]"},
      {"log_level not a number",
       [](const std::string& c) { return Replace(c, "log_level: 5", "log_level: abc"); }, ""},
      {"shading_mtu 0",
       [](const std::string& c) { return Replace(c, "shading_mtu: 750000", "shading_mtu: 0"); },
       "配置解析错误:[options pkg agentConfig Mqtt shading_mtu must be at least 1]"},
      {"not yaml", [](const std::string&) { return std::string("base: [unclosed\n"); },
       "load from disk agent.yaml fail,err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh basic config, so the edits never pile up from one case to the next.
    home_.WriteConfig(c.edit(home_.BasicConfig(broker_->port())));
    AgentProcess agent = StartAgent();
    // No signal is sent: the agent must end on its own within 20 s.
    auto status = agent.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << agent.Output();
    EXPECT_NE(agent.Output().find(c.expected), std::string::npos) << agent.Output();
  }
}

// The key is first made group-readable and later removed; this order matters because the
// permission case needs the file to exist.
TEST_F(StartTest, MissingOrOpenPayloadKeyRefusesToStart) {
  auto key = home_.root() / "etc" / "payload.key";
  std::filesystem::permissions(key, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  AgentProcess open_key = StartAgent();
  // Comparing with optional<int>(1) also fails when Wait timed out and returned an empty optional.
  ASSERT_EQ(open_key.Wait(20s), std::optional<int>(1)) << open_key.Output();
  std::filesystem::remove(key);
  AgentProcess no_key = StartAgent();
  ASSERT_EQ(no_key.Wait(20s), std::optional<int>(1)) << no_key.Output();
  EXPECT_NE(no_key.Output().find("load payload key fail,err:"), std::string::npos);
}

// The home holds neither a key nor a config, yet the unknown command is still reported by name
// with status 1.
TEST(CommandLineTest, UnknownCommandExitsOne) {
  AgentHome home;
  auto agent = AgentProcess::Start(home.root(), {"foo"});
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent->Wait(10s), std::optional<int>(1));
  EXPECT_NE(agent->Output().find("unknown command \"foo\""), std::string::npos);
}

// The fourth Start argument is the working directory where templete writes agent.yaml. Running
// twice there shows the second run overwrites the file.
TEST(CommandLineTest, TempleteWritesAndOverwritesAgentYaml) {
  AgentHome home;
  auto dir = home.root() / "work";
  std::filesystem::create_directories(dir);
  for (int run = 0; run < 2; ++run) {
    auto agent = AgentProcess::Start(home.root(), {"templete"}, {}, dir);
    ASSERT_TRUE(agent.ok());
    ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Output();
    std::string yaml = ReadFile(dir / "agent.yaml");
    // Position 0 means the file begins with the base section.
    EXPECT_EQ(yaml.find("base:\n"), 0u);
    // A missing later section gives npos, which compares greater than any found position.
    EXPECT_LT(yaml.find("\nmqtt:\n"), yaml.find("\nlog:\n"));
    EXPECT_LT(yaml.find("\nlog:\n"), yaml.find("\ndb:\n"));
    // The template must not contain any key with "timeout" in its name.
    EXPECT_EQ(yaml.find("timeout"), std::string::npos);
    EXPECT_NE(yaml.find("    shading_mtu: 750000\n"), std::string::npos);
    // The second run must replace what the first left there, edits included.
    EXPECT_EQ(yaml.find("junk: 1"), std::string::npos);
    std::ofstream(dir / "agent.yaml", std::ios::app) << "junk: 1\n";
  }
}

// Every way start-up can fail ends the process with a non-zero status and a line that names the
// cause, so that the service manager restarts it and monitors see it.
TEST_F(StartTest, StartUpFailuresExitNonZeroWithALineThatNamesThem) {
  // The return-topic line serves as an anchor: credential lines are inserted right after it.
  const std::string basic = home_.BasicConfig(broker_->port());
  const std::string credentials = "    mqtt_return_topic: agent-return-topic\n";
  struct Case {
    const char* name;
    std::string config;
    const char* expected;
  };
  // The template as `templete` writes it, unedited.
  auto dir = home_.root() / "work";
  std::filesystem::create_directories(dir);
  // The unedited template written here becomes the first case's config. Its pass_word does not
  // decrypt with this home's key.
  auto templete = AgentProcess::Start(home_.root(), {"templete"}, {}, dir);
  ASSERT_TRUE(templete.ok());
  ASSERT_EQ(templete->Wait(10s), std::optional<int>(0)) << templete->Output();
  // Four failures at different points of start-up: an undecryptable template password, a
  // non-numeric port, a plain-text password, and a store path that cannot be created.
  const Case cases[] = {
      {"unedited template", ReadFile(dir / "agent.yaml"), "does not decrypt with the payload key"},
      {"port not a number",
       Replace(basic, "mqtt_port: \"" + std::to_string(broker_->port()) + "\"",
               "mqtt_port: \"abc\""),
       "start-up failed: "},
      {"password not encrypted",
       Replace(basic, credentials, credentials + "    user_name: agent\n    pass_word: secret\n"),
       "mqtt pass_word in "},
      {"store directory cannot be made",
       Replace(basic, "path: " + (home_.root() / "var/db").string(),
               "path: " + (home_.root() / "etc/agent.yaml/db").string()),
       "start-up failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.WriteConfig(c.config);
    AgentProcess agent = StartAgent();
    auto status = agent.Wait(30s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 1) << agent.Output();
    EXPECT_NE(agent.Output().find(c.expected), std::string::npos) << agent.Output();
    // Every case must also print a line beginning with "Error: ", besides the text that names the
    // cause.
    EXPECT_NE(agent.Output().find("Error: "), std::string::npos) << agent.Output();
  }
}

// Both agents share the home and its store. The second must fail while the first, still running
// after 100 ms, later ends cleanly with status 0.
TEST_F(StartTest, ASecondAgentOnAStoreInUseExitsOne) {
  AgentProcess first = StartAgent();
  ASSERT_TRUE(first.WaitForOutput("agent server start success!", 20s)) << first.Output();
  AgentProcess second = StartAgent();
  auto status = second.Wait(30s);
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 1) << second.Output();
  EXPECT_NE(second.Output().find("start-up failed: "), std::string::npos) << second.Output();
  EXPECT_FALSE(first.Wait(100ms).has_value()) << "the first agent must run on";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s), std::optional<int>(0));
}

// While the broker cannot be reached start-up waits for it; `status` answers meanwhile.
TEST_F(StartTest, StatusShowsTheBrokerConnectingWhileStartUpWaitsForIt) {
  const int port = broker_->port();
  // The port is kept before the broker is dropped, so the config still names a port that nothing
  // answers on.
  broker_.reset();  // nothing listens on the port any more
  home_.WriteConfig(home_.BasicConfig(port));
  AgentProcess agent = StartAgent();
  std::string answer;
  bool connecting = false;
  // The status command is polled every 100 ms for up to 20 s. Early runs can fail before the agent
  // opens its control socket, so only exit 0 together with the connecting state ends the loop.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !connecting && std::chrono::steady_clock::now() < until;) {
    auto status = AgentProcess::Start(home_.root(), {"status", "--json"});
    ASSERT_TRUE(status.ok());
    auto code = status->Wait(10s);
    answer = status->Output();
    connecting = code == std::optional<int>(0) &&
                 answer.find("\"state\":\"connecting\"") != std::string::npos;
    if (!connecting) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(connecting) << answer << agent.Output();
  EXPECT_NE(answer.find("\"client_id\":\"agent-under-test\""), std::string::npos) << answer;
  // No success line means start-up is still waiting for the broker when status answers.
  EXPECT_EQ(agent.Output().find("agent server start success!"), std::string::npos);
  agent.Signal(SIGTERM);
  // SIGTERM during the wait for the broker still ends with status 0.
  EXPECT_EQ(agent.Wait(20s), std::optional<int>(0)) << agent.Output();
}

// A log rotation tool renames the file and sends SIGHUP: the agent writes on into a new file.
TEST_F(StartTest, SighupOpensTheLogFileAgainAndTheAgentRunsOn) {
  AgentProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForOutput("agent server start success!", 20s)) << agent.Output();
  const auto log = home_.root() / "var/log/logs/oska-agent.log";
  const auto rotated = home_.root() / "var/log/logs/oska-agent.log.1";
  // After the rename, the agent's open descriptor still points at the renamed file. Without a
  // reopen on SIGHUP, the next lines would land in oska-agent.log.1.
  std::filesystem::rename(log, rotated);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForOutput("SIGHUP received: ", 10s)) << agent.Output();
  // No exit within 200 ms shows SIGHUP did not end the run.
  EXPECT_FALSE(agent.Wait(200ms).has_value()) << agent.Output();
  EXPECT_NE(ReadFile(log).find("SIGHUP received: "), std::string::npos);
  EXPECT_EQ(ReadFile(rotated).find("SIGHUP received: "), std::string::npos);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), std::optional<int>(0)) << agent.Output();
  // The exit line also goes to the reopened file at the original path.
  EXPECT_NE(ReadFile(log).find("oska-agent exit bye!"), std::string::npos);
}

// The address check rewrites client_ip (about a minute after start): the agent runs on, the
// change is logged at info with both addresses, and the file as it was is kept beside it.
TEST_F(StartTest, AnAddressChangeRewritesTheFileKeepsACopyAndRunsOn) {
  // The leading comment line lets the kept copy be checked byte for byte against the file as
  // written, comments included.
  const std::string original =
      "# the administrator's own note\n" + home_.BasicConfig(broker_->port());
  home_.WriteConfig(Replace(original, "log_level: 5", "log_level: 4"));
  const auto fakes = home_.root() / "fakes.log";
  // The OSKA_FAKE_* variables feed scripted answers to the tools in OSKA_FAKES_DIR/net. That
  // directory comes first on PATH, so the agent runs those tools instead of the system's.
  auto agent = AgentProcess::Start(
      home_.root(), {"start"},
      {{"PATH", std::string(OSKA_FAKES_DIR) + "/net:/usr/bin:/bin"},
       {"OSKA_FAKE_LOG", fakes.string()},
       {"OSKA_FAKE_IP_ROUTE", "default via 10.0.0.254 dev eth1"},
       {"OSKA_FAKE_IP_ADDR", "2: eth1: <UP>\n    inet 10.0.0.7/24 scope global eth1"},
       {"OSKA_FAKE_PING_REACH", "10.0.0.7"}});
  ASSERT_TRUE(agent.ok());
  // The wait is 150 s because the address check runs about a minute after start.
  ASSERT_TRUE(agent->WaitForOutput("client address changed from 127.0.0.1 to 10.0.0.7", 150s))
      << agent->Output();
  EXPECT_NE(agent->Output().find("[INFO]"), std::string::npos);
  EXPECT_FALSE(agent->Wait(1s).has_value()) << agent->Output();
  std::vector<std::filesystem::path> copies;
  // rfind with position 0 is a prefix test, so only entries whose names begin with "agent.yaml."
  // are collected.
  for (const auto& e : std::filesystem::directory_iterator(home_.root() / "etc")) {
    if (e.path().filename().string().rfind("agent.yaml.", 0) == 0) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  // The copy's name is the prefix followed by exactly 14 more characters.
  EXPECT_EQ(copies[0].filename().string().size(), std::string("agent.yaml.").size() + 14);
  EXPECT_EQ(ReadFile(copies[0]), Replace(original, "log_level: 5", "log_level: 4"));
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  // The 07777 mask keeps the permission and special bits and drops the file type, so the copy must
  // be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The live config now carries the new address.
  EXPECT_NE(ReadFile(home_.config_path()).find("client_ip: 10.0.0.7"), std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), std::optional<int>(0)) << agent->Output();
}

// `help NAME` and `NAME --help` describe a command and never run it.
TEST(CommandLineTest, HelpDescribesACommandAndNeverRunsIt) {
  AgentHome home;
  auto dir = home.root() / "work";
  std::filesystem::create_directories(dir);
  // Each request runs in the work directory, where a real templete run would create agent.yaml.
  // The checks below therefore prove no command ran and no config was loaded.
  const std::vector<std::vector<std::string>> asks = {{"help", "start"},
                                                      {"start", "--help"},
                                                      {"start", "-h"},
                                                      {"help", "templete"},
                                                      {"templete", "--help"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto run = AgentProcess::Start(home.root(), args, {}, dir);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->Wait(10s), std::optional<int>(0)) << run->Output();
    const std::string out = run->Output();
    EXPECT_NE(out.find("Exit status"), std::string::npos) << out;
    EXPECT_EQ(out.find("load from disk"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.yaml"));
  }
  // This run uses the default working directory and checks only the start command's description.
  auto start_help = AgentProcess::Start(home.root(), {"help", "start"});
  ASSERT_TRUE(start_help.ok());
  start_help->Wait(10s);
  EXPECT_NE(start_help->Output().find("Start the oska-agent"), std::string::npos);

  // An unknown help topic is an error, unlike help for a known command.
  auto unknown = AgentProcess::Start(home.root(), {"help", "nosuch"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Wait(10s), std::optional<int>(1));
  EXPECT_NE(unknown->Output().find("unknown help topic \"nosuch\""), std::string::npos);
}

// The commands take no flags: an unknown one is an error and nothing runs.
TEST(CommandLineTest, UnknownFlagsAreRefusedWithStatusOne) {
  // A complete config and key are present, so a start that got past flag parsing would leave a
  // store under var/db.
  AgentHome home;
  home.WritePayloadKey();
  home.WriteConfig(home.BasicConfig(1));
  auto dir = home.root() / "work";
  std::filesystem::create_directories(dir);
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"start", "--dry-run"}, "Error: unknown flag: --dry-run"},
      {{"start", "-t"}, "Error: unknown shorthand flag: 't' in -t"},
      {{"start", "--foo", "extra"}, "Error: unknown flag: --foo"},
      {{"templete", "--force=yes"}, "Error: unknown flag: --force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = AgentProcess::Start(home.root(), c.args, {}, dir);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->Wait(10s), std::optional<int>(1)) << run->Output();
    EXPECT_NE(run->Output().find(c.error), std::string::npos) << run->Output();
    EXPECT_EQ(run->Output().find("agent server start"), std::string::npos) << run->Output();
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.yaml"));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "var/db"));
  }
}

// The broker password made as the README says, with standard tools.
std::string EncryptLikeTheReadme(const std::filesystem::path& key_file, const std::string& plain) {
  const std::string cmd =
      "key=$(sed -n 1p '" + key_file.string() + "'); iv=$(sed -n 2p '" + key_file.string() +
      "'); printf '%s' '" + plain +
      "' | openssl enc -aes-256-cbc -K \"$(printf '%s' \"$key\" | od -An -tx1 | tr -d ' \\n')\" "
      "-iv \"$(printf '%s' \"$iv\" | od -An -tx1 | tr -d ' \\n')\" -base64 -A";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// configtest reports problems with exit status 1 and sets nothing up. A valid config with an
// encrypted password passes with 0.
TEST(CommandLineTest, ConfigtestListsEveryProblemAndStartsNothing) {
  AgentHome home;
  home.WritePayloadKey();
  const auto key = home.root() / "etc/payload.key";
  const std::string password = EncryptLikeTheReadme(key, "broker-secret");
  ASSERT_FALSE(password.empty());
  // Port 1 is enough, since the OK check below shows configtest accepts it without any broker.
  std::string good = home.BasicConfig(1);
  good = Replace(good, "    mqtt_return_topic: agent-return-topic\n",
                 "    mqtt_return_topic: agent-return-topic\n    user_name: agent\n"
                 "    pass_word: " +
                     password + "\n");
  home.WriteConfig(good);
  auto ok = AgentProcess::Start(home.root(), {"configtest"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Wait(10s), std::optional<int>(0)) << ok->Output();
  EXPECT_NE(ok->Output().find("configuration OK"), std::string::npos) << ok->Output();

  // Several problems at once, each named with its file and key.
  std::string bad = Replace(good, "agent_uuid: agent-under-test", "agent_uuid: \"\"");
  // BasicConfig(1) wrote port "1"; 70000 is above the largest port number, 65535.
  bad = Replace(bad, "mqtt_port: \"1\"", "mqtt_port: \"70000\"");
  // The plain password does not decrypt with the payload key, which is the fourth problem.
  bad = Replace(bad, "pass_word: " + password, "pass_word: broker-secret");
  bad = bad.substr(0, bad.find("db:\n"));
  home.WriteConfig(bad);
  const std::string config = home.config_path().string();
  auto problems = AgentProcess::Start(home.root(), {"configtest"});
  ASSERT_TRUE(problems.ok());
  EXPECT_EQ(problems->Wait(10s), std::optional<int>(1));
  const std::string out = problems->Output();
  for (const std::string& line :
       {config + ": db: section missing", config + ": base.agent_uuid: empty",
        config + ": mqtt.mqtt_port: \"70000\" is not a port number",
        config + ": mqtt.pass_word: does not decrypt with the payload key",
        std::string("configuration test failed: 4 problems")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // A key file open to others is named too; nothing of the agent was set up meanwhile.
  std::filesystem::permissions(key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // Writing the good config back leaves the open key file as the only problem.
  home.WriteConfig(good);
  auto open_key = AgentProcess::Start(home.root(), {"configtest"});
  ASSERT_TRUE(open_key.ok());
  EXPECT_EQ(open_key->Wait(10s), std::optional<int>(1));
  EXPECT_NE(open_key->Output().find(key.string() + ": "), std::string::npos) << open_key->Output();
  // None of the configtest runs in this test may create the store or the log file.
  EXPECT_FALSE(std::filesystem::exists(home.root() / "var/db"));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "var/log/logs/oska-agent.log"));
}

}  // namespace
}  // namespace oska::testing
