/*
 * Checks how AgentPath, HostPath and RelocateAgentPath depend on OSKA_AGENT_HOME and
 * OSKA_HOST_ROOT. With both unset, agent paths fall under the default install prefix and host
 * paths stay unchanged. With both set, each gets its prefix. The variables are cleared at the end
 * so that later tests see the defaults.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace oska::base {
namespace {

TEST(PathsTest, RootsFollowEnvironment) {
  unsetenv("OSKA_AGENT_HOME");
  unsetenv("OSKA_HOST_ROOT");
  EXPECT_EQ(AgentPath("etc/agent.yaml"), "/opt/oska-agent/etc/agent.yaml");
  EXPECT_EQ(HostPath("/etc/os-release"), "/etc/os-release");

  setenv("OSKA_AGENT_HOME", "/tmp/agent-home", 1);
  setenv("OSKA_HOST_ROOT", "/tmp/host", 1);
  EXPECT_EQ(AgentPath("/var/db"), "/tmp/agent-home/var/db");
  EXPECT_EQ(HostPath("/proc/cpuinfo"), "/tmp/host/proc/cpuinfo");
  EXPECT_EQ(RelocateAgentPath("/opt/oska-agent/var/log/x.log"), "/tmp/agent-home/var/log/x.log");
  // Only a whole leading path component is relocated; a prefix that merely shares characters is
  // left alone.
  EXPECT_EQ(RelocateAgentPath("/opt/oska-agentx/y"), "/opt/oska-agentx/y");
  EXPECT_EQ(RelocateAgentPath("/var/log/z"), "/var/log/z");
  unsetenv("OSKA_AGENT_HOME");
  unsetenv("OSKA_HOST_ROOT");
}

}  // namespace
}  // namespace oska::base
