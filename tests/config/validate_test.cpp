/*
 * Tests ValidateConfig and ValidateConfigFile, which report problems as records with a dotted key,
 * the file and a text instead of ending the process. The unedited template must name each
 * placeholder key in a fixed order, and a sound file must yield nothing. Each single edit to the
 * sound file must yield exactly one problem that names its key and the file path.
 */
#include "config/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/template.h"
#include "config_test_util.h"

namespace oska::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps only the keys, so that their order can be matched with ElementsAre.
std::vector<std::string> Keys(const std::vector<ConfigProblem>& problems) {
  std::vector<std::string> keys;
  for (const auto& p : problems) keys.push_back(p.key);
  return keys;
}

// An environment with no variables, so the test machine's own variables cannot change any result.
LoaderOptions NoEnv() {
  LoaderOptions o;
  o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

TEST(ValidateConfigTest, TheUneditedTemplateNamesEveryPlaceholder) {
  EXPECT_THAT(Keys(ValidateConfig("agent.yaml", TemplateConfig())),
              ElementsAre("base.agent_version", "base.agent_uuid", "base.client_ip",
                          "base.server_ip", "mqtt.mqtt_host", "mqtt.mqtt_port", "mqtt.user_name"));
}

TEST(ValidateConfigTest, ASoundFileHasNoProblemAndEachFaultIsNamed) {
  testing::TempDir dir;
  const std::string path = dir.File("agent.yaml");
  const std::string with_mqtt =
      "base:\n  agent_uuid: u-1\n  client_ip: 10.0.0.1\n  server_ip: 127.0.0.1:8443\n"
      "mqtt:\n  mqtt_host: broker\n  mqtt_port: \"1883\"\n  mqtt_transport: tcp\n"
      "  shading_mtu: 750000\n  mqtt_return_topic: r\nlog:\n  log_level: 4\ndb:\n  path: /d\n"
      "extra:\n  never_read: 1\n";  // keys the agent does not know are no problem
  testing::WriteFile(path, with_mqtt);
  EXPECT_THAT(ValidateConfigFile(path, NoEnv()), IsEmpty());

  const struct {
    const char* from;
    const char* to;
    const char* key;
  } faults[] = {
      {"agent_uuid: u-1", "agent_uuid: \"\"", "base.agent_uuid"},
      {"mqtt_port: \"1883\"", "mqtt_port: \"0\"", "mqtt.mqtt_port"},
      {"mqtt_port: \"1883\"", "mqtt_port: \"18 83\"", "mqtt.mqtt_port"},
      {"mqtt_transport: tcp", "mqtt_transport: http", "mqtt.mqtt_transport"},
      {"shading_mtu: 750000", "shading_mtu: 0", "mqtt.shading_mtu"},
      {"db:\n  path: /d\n", "", "db"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.to);
    std::string text = with_mqtt;
    // Replaces the first occurrence of the snippet; the empty replacement removes the whole db
    // section, which is reported under the key "db".
    text.replace(text.find(f.from), std::string(f.from).size(), f.to);
    testing::WriteFile(path, text);
    auto problems = ValidateConfigFile(path, NoEnv());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].key, f.key);
    EXPECT_EQ(problems[0].file, path);
  }

  // A value that cannot be decoded is one problem, not the end of the process.
  testing::WriteFile(path, "base: {agent_uuid: u}\nlog: {log_level: abc}\n");
  auto undecodable = ValidateConfigFile(path, NoEnv());
  ASSERT_EQ(undecodable.size(), 1u);
  // The undecodable value is reported by its dotted key, and the call returns normally.
  EXPECT_THAT(undecodable[0].Text(), ::testing::HasSubstr("log.log_level"));
}

}  // namespace
}  // namespace oska::config
