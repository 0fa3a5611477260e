/*
 * Tests ConfigLoader reading the agent's YAML file into AgentOptions: how keys, quoted scalars and
 * environment overrides decode, how a loader caches its first result, and how read, parse and type
 * errors surface. Each loader test writes a file in a TempDir, points fresh options with an empty
 * AgentConfig at it and calls TryLoadFromDisk. Lookups go through LoaderOptions::env so most tests
 * supply their own variables; one test checks that the process environment is the default.
 * AgentOptions::String, Check's report of the first missing section and FileHash are tested here
 * too.
 */
#include "config/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/options.h"
#include "config/template.h"
#include "config_test_util.h"

namespace oska::config {
namespace {

using testing::FullConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// The lookup owns a moved copy of the map; a name not in it yields nullopt, as an unset variable
// would.
LoaderOptions WithEnv(std::map<std::string, std::string> vars) {
  LoaderOptions o;
  o.env = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// Points the options at the file and gives the loader an empty AgentConfig to fill.
AgentOptions OptionsFor(const std::string& path) {
  AgentOptions o;
  o.Config = path;
  o.AgentConfig = std::make_shared<AgentConfig>();
  return o;
}

TEST(OptionsTest, TextForms) {
  AgentOptions o;
  o.Config = "/etc/a.yaml";
  o.AgentConfig = std::make_shared<AgentConfig>(TemplateConfig());
  o.AgentConfig->Db.reset();
  // A reset Db section prints as <nil>; every other section of the template prints its fields in a
  // fixed order.
  EXPECT_EQ(o.String(),
            "AgentOptions{Config: /etc/a.yaml, AgentConfig: AgentConfig{"
            "Base: Base{Version: agent_version_value, UUID: agent_uuid_value, ClientIP: "
            "client_ip_value, ServerIP: server_ip_value, Timeout: 0, CipherEnable: false, "
            "RetryInterval: 0, RetryMaxTimes: 0}, "
            "Mqtt: Mqtt{SubQos: 1, PubQos: 1, Retain: true, Host: mqtt_host_value, Port: "
            "mqtt_port_value, Protocol: 5, Transport: tcp, KeepAlive: 60, CleanStart: false, "
            "SExpInterval: 150, ShadingMTU: 750000, MsgMaxSize: 7500000, ReturnTopic: "
            "agent-return-topic}, "
            "Log: Log{Level: 5, AgentLogPath: /opt/oska-agent/var/log/logs/oska-agent.log, "
            "MaxSize: 100, MaxBackups: 10, MaxAge: 7, Compress: true, ReportCaller: true}, "
            "Db: <nil>}}");
  EXPECT_THAT(o.String(), ::testing::Not(HasSubstr("mqtt_password_value")));
  // Default options print an empty Config path and a null AgentConfig.
  EXPECT_EQ(AgentOptions{}.String(), "AgentOptions{Config: , AgentConfig: <nil>}");
}

// Keys match in any case (BASE, Agent_UUID, SUB_QOS), quoted scalars decode as numbers or bools,
// an empty value leaves a string empty, a negative maxsize stays signed, and the unknown top-level
// key is ignored.
TEST(LoaderTest, DecodesKeysOfAnyCaseQuotedNumbersAndEnvironmentOverrides) {
  TempDir dir;
  const std::string path = dir.File("agent.yaml");
  WriteFile(path,
            "BASE:\n  Agent_UUID: u-1\n  server_ip: 10.1.1.1\n  cipher_enable: \"true\"\n"
            "  retry_msg_time: '18446744073709551615'\n"
            "mqtt:\n  SUB_QOS: \"2\"\n  mqtt_keepalive: 0\n  mqtt_port: 1883\n  user_name:\n"
            "log:\n  log_level: '6'\n  maxsize: -5\n  compress: True\n"
            "db: {path: /d}\nunknown: 1\n");
  // Variable names are OSKA-AGENT_ plus the section and key in upper case; they replace only keys
  // present in the file.
  ConfigLoader loader(WithEnv({{"OSKA-AGENT_BASE_SERVER_IP", "127.0.0.9"},
                               {"OSKA-AGENT_MQTT_USER_NAME", "from-env"},
                               {"OSKA-AGENT_BASE_CLIENT_IP", "not in the file"},
                               {"OSKA-AGENT_LOG_LOG_LEVEL", "3"}}));
  AgentOptions o = OptionsFor(path);
  ASSERT_TRUE(loader.TryLoadFromDisk(o).ok());
  const AgentConfig& c = *o.AgentConfig;
  ASSERT_TRUE(c.Base && c.Mqtt && c.Log && c.Db);
  EXPECT_EQ(c.Base->UUID, "u-1");
  EXPECT_EQ(c.Base->ServerIP, "127.0.0.9");
  EXPECT_EQ(c.Base->ClientIP, "");  // no key in the file, so the variable does not apply
  EXPECT_TRUE(c.Base->CipherEnable);
  // The quoted maximum uint64 from retry_msg_time decodes without overflow.
  EXPECT_EQ(c.Base->RetryInterval, 18446744073709551615u);
  EXPECT_EQ(c.Mqtt->SubQos, 2);
  EXPECT_EQ(c.Mqtt->KeepAlive, 0);
  EXPECT_EQ(c.Mqtt->Port, "1883");
  EXPECT_EQ(c.Mqtt->UserName, "from-env");
  // The environment's "3" wins over the file's quoted '6'.
  EXPECT_EQ(c.Log->Level, 3u);
  EXPECT_EQ(c.Log->MaxSize, -5);
  EXPECT_TRUE(c.Log->Compress);
  EXPECT_EQ(c.Db->Path, "/d");
}

TEST(LoaderTest, ProcessEnvironmentIsTheDefault) {
  TempDir dir;
  const std::string path = dir.File("agent.yaml");
  WriteFile(path, FullConfig());
  setenv("OSKA-AGENT_BASE_SERVER_IP", "127.0.0.2", 1);
  ConfigLoader loader;
  AgentOptions o = OptionsFor(path);
  ASSERT_TRUE(loader.TryLoadFromDisk(o).ok());
  // The variable is removed before the assertion so that a failing check cannot leave it set for
  // later tests.
  unsetenv("OSKA-AGENT_BASE_SERVER_IP");
  EXPECT_EQ(o.AgentConfig->Base->ServerIP, "127.0.0.2");
}

TEST(LoaderTest, LoadsOncePerLoader) {
  TempDir dir;
  const std::string path = dir.File("agent.yaml");
  WriteFile(path, FullConfig("10.0.0.1"));
  ConfigLoader loader;
  AgentOptions first = OptionsFor(path);
  ASSERT_TRUE(loader.TryLoadFromDisk(first).ok());
  WriteFile(path, FullConfig("10.0.0.2"));
  AgentOptions second = OptionsFor(path);
  ASSERT_TRUE(loader.TryLoadFromDisk(second).ok());
  // The loader hands back the same shared AgentConfig it built on the first call, so the rewritten
  // file is never read.
  EXPECT_EQ(second.AgentConfig, first.AgentConfig);
  EXPECT_EQ(second.AgentConfig->Base->ClientIP, "10.0.0.1");

  // A first load that failed keeps failing instead of handing out an empty configuration.
  ConfigLoader failing;
  AgentOptions missing = OptionsFor(dir.File("absent.yaml"));
  auto st = failing.TryLoadFromDisk(missing);
  ASSERT_FALSE(st.ok());
  // Creating the file afterwards does not help: the cached error comes back with the same text.
  WriteFile(dir.File("absent.yaml"), FullConfig());
  auto again = failing.TryLoadFromDisk(missing);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), st.error().text());
}

TEST(LoaderTest, ReadAndParseFailures) {
  TempDir dir;
  struct Row {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want_prefix;
  };
  const std::string path = dir.File("agent.yaml");
  const std::vector<Row> rows = {
      {"missing", std::nullopt,
       "error parsing configuration file open " + path + ": No such file or directory"},
      {"invalid yaml", "base: [1, 2\n", "error parsing configuration file " + path + ": "},
      {"not a mapping", "- a\n- b\n", "error parsing configuration file " + path + ": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's file so that the missing case really has no file.
    std::filesystem::remove(path);
    if (row.content) WriteFile(path, *row.content);
    ConfigLoader loader;
    AgentOptions o = OptionsFor(path);
    auto st = loader.TryLoadFromDisk(o);
    ASSERT_FALSE(st.ok());
    // Only the prefix is fixed; the parser's own message follows the path.
    EXPECT_THAT(st.error().text(), StartsWith(row.want_prefix));
  }
}

// A key with no value (base:) and an absent section (log) stay null, while an empty map (mqtt: {})
// gives a section whose fields are empty.
TEST(LoaderTest, EmptyFileAndEmptySectionsLeaveSectionsNull) {
  TempDir dir;
  const std::string path = dir.File("agent.yaml");
  WriteFile(path, "base:\nmqtt: {}\n");
  ConfigLoader loader;
  AgentOptions o = OptionsFor(path);
  ASSERT_TRUE(loader.TryLoadFromDisk(o).ok());
  EXPECT_FALSE(o.AgentConfig->Base);
  ASSERT_TRUE(o.AgentConfig->Mqtt);
  EXPECT_EQ(o.AgentConfig->Mqtt->Host, "");
  EXPECT_FALSE(o.AgentConfig->Log);
}

TEST(LoaderDeathTest, ValueOfTheWrongTypeEndsTheProcess) {
  struct Row {
    std::string yaml;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"log:\n  log_level: abc\n", "cannot parse 'log.log_level' as uint32: \"abc\""},
      {"base:\n  timeout: 70000\n", "'base.timeout' as uint16: \"70000\" is out of range"},
      {"mqtt:\n  sub_qos: -1\n", "cannot parse 'mqtt.sub_qos' as uint8"},
      {"mqtt:\n  retain: maybe\n", "cannot parse 'mqtt.retain' as bool"},
      {"base: 5\n", "'base' expected a map"},
      {"db:\n  path: [a]\n", "'db.path' expected a string, got a list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    TempDir dir;
    const std::string path = dir.File("agent.yaml");
    WriteFile(path, row.yaml);
    // Each row runs in a death-test child, which must exit with code 1 and print the dotted key,
    // the target type and the value, e.g. 70000 is above the uint16 maximum of 65535.
    EXPECT_EXIT(
        {
          ConfigLoader loader;
          AgentOptions o = OptionsFor(path);
          (void)loader.TryLoadFromDisk(o);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(row.message));
  }
}

// Check looks in a fixed order, options, configuration, Base, Db, Log, Mqtt, and stops at the
// first gap, so with Base and Db both missing only Base is named.
TEST(CheckTest, ReportsTheFirstMissingPieceOnly) {
  auto with = [](bool base, bool mqtt, bool log, bool db) {
    auto cfg = std::make_shared<AgentConfig>(TemplateConfig());
    if (!base) cfg->Base.reset();
    if (!mqtt) cfg->Mqtt.reset();
    if (!log) cfg->Log.reset();
    if (!db) cfg->Db.reset();
    AgentOptions o;
    o.AgentConfig = cfg;
    return o;
  };
  struct Row {
    std::string name;
    std::optional<AgentOptions> options;  // nullopt: no options at all
    std::string want;                     // empty: no problem
  };
  const std::vector<Row> rows = {
      {"no options", std::nullopt, "options pkg agentOptions is nil"},
      {"no configuration", AgentOptions{}, "agentConfig yaml is nil"},
      {"base and db missing", with(false, true, true, false),
       "options pkg agentConfig Base yaml is nil"},
      {"db, log and mqtt missing", with(true, false, false, false),
       "options pkg agentConfig Db yaml is nil"},
      {"log and mqtt missing", with(true, false, false, true),
       "options pkg agentConfig Log yaml is nil"},
      {"mqtt missing", with(true, false, true, true), "options pkg agentConfig Mqtt yaml is nil"},
      {"complete", with(true, true, true, true), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row without options passes a null pointer.
    auto problems = Check(row.options ? &*row.options : nullptr);
    if (row.want.empty()) {
      EXPECT_TRUE(problems.empty());
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].text(), row.want);
    }
  }
}

// The digest of the three bytes abc, written in lower-case hex.
TEST(FileHashTest, Sha512HexOfTheBytes) {
  TempDir dir;
  WriteFile(dir.File("f"), "abc");
  EXPECT_EQ(FileHash(dir.File("f")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836"
            "ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // A file that does not exist hashes to the empty string.
  EXPECT_EQ(FileHash(dir.File("none")), "");
}

}  // namespace
}  // namespace oska::config
