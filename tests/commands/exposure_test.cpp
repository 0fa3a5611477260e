// The warnings at start for settings that expose the agent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/exposure.h"
#include "support/log_capture.h"

namespace oska::commands {
namespace {

// Each case checks both the returned list and the warnings logged, in the same order: cipher
// first, then transport, then plain HTTP downloads.
TEST(ExposedSettingsTest, OneWarningPerExposedSetting) {
  const std::string kCipher =
      "cipher_enable is false: every client that may publish on agent/u-1 runs tasks as root on "
      "this host";
  // Builds the transport warning for a given transport name.
  auto plain = [](const std::string& t) {
    return "mqtt_transport " + t + " is not encrypted: the broker password travels in the clear";
  };
  const std::string kPlainHttp =
      "allow_plain_http_downloads is true: templates, packages and installers may come over "
      "plain HTTP, and anyone on the path can replace what runs as root";
  struct Case {
    std::string name;
    bool cipher;
    std::string transport;
    std::string password;
    std::vector<std::string> want;
    bool plain_http = false;
  };
  // An empty transport is reported as tcp, ssl and wss give no warning, and an empty password
  // means there is nothing to leak, so no transport warning.
  const std::vector<Case> cases = {
      {"safe", true, "ssl", "p", {}},
      {"secure websocket", true, "wss", "p", {}},
      {"cipher off", false, "ssl", "p", {kCipher}},
      {"password over tcp", true, "tcp", "p", {plain("tcp")}},
      {"empty transport is tcp", true, "", "p", {plain("tcp")}},
      {"password over ws", true, "ws", "p", {plain("ws")}},
      {"no password to leak", true, "tcp", "", {}},
      {"both", false, "tcp", "p", {kCipher, plain("tcp")}},
      {"plain http downloads", true, "ssl", "p", {kPlainHttp}, true},
      {"all three", false, "tcp", "p", {kCipher, plain("tcp"), kPlainHttp}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AgentConfig config;
    // Both the Base and Mqtt parts are filled, since the checks read settings from each.
    config.Base = std::make_shared<config::Base>();
    // The UUID appears in the cipher warning as the topic agent/u-1.
    config.Base->UUID = "u-1";
    config.Base->CipherEnable = c.cipher;
    config.Base->AllowPlainHttpDownloads = c.plain_http;
    config.Mqtt = std::make_shared<config::Mqtt>();
    config.Mqtt->Transport = c.transport;
    config.Mqtt->PassWord = c.password;
    EXPECT_EQ(ExposedSettings(config), c.want);

    // A fresh capture per case, so the entries belong to this case alone.
    testing::LogCapture log;
    WarnExposedSettings(config, log.logger());
    // Checked as an ASSERT so the loop below never indexes past the captured entries.
    ASSERT_EQ(log.Entries().size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(log.Entries()[i].message, c.want[i]);
      EXPECT_EQ(log.Entries()[i].level, log::Level::kWarning);
    }
  }
}

}  // namespace
}  // namespace oska::commands
