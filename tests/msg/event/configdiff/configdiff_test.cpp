/*
 * Checks the ConfigDiff handler, which answers the host's current configuration from a catalogue
 * host written under the kit's host root and from the runner's canned sysctl output. The body is
 * never parsed. A read that cannot complete answers 20001, with the failures in the content and
 * the affected section as an empty object.
 */
#include "msg/event/configdiff/configdiff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/config_host.h"
#include "support/handler_kit.h"

namespace oska::event::configdiff {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(ConfigDiff, AnswersTheCurrentConfigurationAndReadsNoBody) {
  testing::HandlerKit kit;
  testing::WriteCatalogueHost(kit.host_root());
  // The kernel.pid_max value in the answer comes straight from this canned output.
  kit.runner->Answer("sysctl -a", testing::FakeRunner::Ok("kernel.pid_max = 4194304\n"));
  auto handler = kit.Make<ConfigDiff>();
  // An empty body and a non-JSON body both get the same successful answer.
  for (const char* body : {"", "not json at all"}) {
    SCOPED_TRACE(body);
    auto a = testing::RunTask(*handler, body);
    EXPECT_EQ(a.result.Code, 0);
    EXPECT_EQ(a.result.Content, "");
    EXPECT_EQ(a.result.Type, CONFIG_DIFF);
    EXPECT_EQ(a.result.Data["kernel"]["kernel.pid_max"], "4194304");
    EXPECT_EQ(a.result.Data["app"]["systemd"]["DefaultTasksMax"], "15%");
    EXPECT_EQ(a.result.Data["app"]["grub"]["audit"], "1");
    EXPECT_EQ(a.result.Data["security"]["profile"]["umask"], "022");
  }
}

TEST(ConfigDiff, AnIncompleteReadAnswersTheFailuresAndAnEmptyConfiguration) {
  testing::HandlerKit kit;
  kit.runner->Permissive();  // relies on commands it does not answer succeeding
  testing::WriteCatalogueHost(kit.host_root());
  // Without limits.conf the read cannot complete.
  std::filesystem::remove(kit.HostPath("/etc/security/limits.conf"));
  auto a = testing::RunTask(*kit.Make<ConfigDiff>(), "");
  EXPECT_EQ(a.result.Code, 20001);
  EXPECT_THAT(a.result.Content, StartsWith("error: "));
  // Content lists the failures after "error: " and ends with the fixed failure text and a newline.
  EXPECT_THAT(a.result.Content, EndsWith("; 获取配置失败\n"));
  EXPECT_EQ(a.result.Data["app"]["systemd"], nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace oska::event::configdiff
