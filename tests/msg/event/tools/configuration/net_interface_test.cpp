/*
 * Tests GetNetInterface, which lists physical network interfaces with their MAC and driver. One
 * test runs it on the real machine with the system runner and rebuilds the expected list from
 * /sys/class/net, cross-checking drivers with ethtool when it answers. Another runs the listing
 * script over a fake sysfs tree in the fixture root. The last feeds canned output through
 * FakeRunner to reach the failure paths.
 */
#include "msg/event/tools/configuration/net_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "utils/cmd.h"
#include "utils/command_runner.h"

namespace oska::event::tools {
namespace {

using testing::ConfigFixture;
using testing::FakeRunner;
using ::testing::HasSubstr;

// What `ethtool -i` says of `name`: the driver line's value.
std::string EthtoolDriver(const std::string& name) {
  // The name is shell-quoted before it joins the pipeline. Only the first output line is kept, and
  // a failed run returns empty so the caller can skip the driver comparison.
  utils::CmdResult r = utils::RunCmdSysctl(
      "ethtool -i " + utils::ShellQuote(name) + " | sed -n 's/^driver: //p'", 30);
  return r.ok() ? std::string(r.std_out.substr(0, r.std_out.find('\n'))) : std::string();
}

TEST(GetNetInterface, ListsThisHostsPhysicalInterfacesWithTheirDrivers) {
  ConfigFixture fx;
  // Pointing the root at / with the system runner makes this test read the real machine, so its
  // expectations are computed from that same machine below.
  fx.host.root = "/";
  fx.host.runner = utils::NewSystemCommandRunner();
  NetInterfaces got = GetNetInterface(fx.host);
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();

  // The same list by hand: entries of /sys/class/net that are not virtual devices.
  std::vector<std::string> physical;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::error_code ec;
    // A target containing /devices/virtual marks a virtual device such as a bridge or loopback. A
    // failed read leaves the target empty, so such an entry counts as physical.
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.find("/devices/virtual") == std::string::npos) {
      physical.push_back(e.path().filename().string());
    }
  }
  // A machine with only virtual interfaces skips instead of failing.
  if (physical.empty()) GTEST_SKIP() << "this machine has no physical network interface";
  ASSERT_EQ(got.interfaces.size(), physical.size());
  for (const NetInterface& n : got.interfaces) {
    SCOPED_TRACE(n.Name);
    EXPECT_NE(std::find(physical.begin(), physical.end(), n.Name), physical.end());
    // A colon-separated MAC is 17 characters, so the substring drops the newline the sysfs file
    // ends with.
    EXPECT_EQ(n.Mac, testing::ReadFile("/sys/class/net/" + n.Name + "/address").substr(0, 17));
    EXPECT_FALSE(n.DriverName.empty());
    const std::string ethtool = EthtoolDriver(n.Name);
    if (!ethtool.empty()) {
      EXPECT_EQ(n.DriverName, ethtool);
    }
  }
}

// Builds /sys/class/net from relative links into the device tree, with ens3 under a PCI path and
// br0 under devices/virtual. The script for that directory should print only ens3, as name, MAC
// and address, with the address empty.
TEST(GetNetInterface, ListsTheHostRootsTreeAndSkipsVirtualDevices) {
  ConfigFixture fx;
  // /sys/class/net as the kernel lays it out: links into the device tree.
  fx.Write("/sys/devices/pci0000:00/net/ens3/address", "52:54:00:12:34:56\n");
  fx.Write("/sys/devices/virtual/net/br0/address", "02:00:00:00:00:01\n");
  std::filesystem::create_directories(fx.Path("/sys/class/net"));
  std::filesystem::create_symlink("../../devices/pci0000:00/net/ens3",
                                  fx.Path("/sys/class/net/ens3"));
  std::filesystem::create_symlink("../../devices/virtual/net/br0", fx.Path("/sys/class/net/br0"));
  utils::CmdResult listed =
      utils::RunCmdSysctl(NetInterfaceScript(fx.Path("/sys/class/net").string()), 30);
  ASSERT_TRUE(listed.ok()) << listed.std_err;
  // ens3 does not exist in this network namespace: no address.
  EXPECT_EQ(listed.std_out, "ens3,52:54:00:12:34:56,\n");
}

TEST(GetNetInterface, StopsAtTheFirstInterfaceWithoutDriverInformation) {
  ConfigFixture fx;
  // Every command gets these three lines. The scan stops at the first listed interface, lo,
  // returns no interfaces, names lo in the error and logs the prefixed failure once.
  fx.runner->AnswerOthers([](const FakeRunner::Call&) {
    return FakeRunner::Ok("lo,00:00:00:00:00:00,127.0.0.1\nbad line\nnone0,aa,\n");
  });
  NetInterfaces got = GetNetInterface(fx.host);
  ASSERT_FALSE(got.status.ok());
  EXPECT_TRUE(got.interfaces.empty());
  EXPECT_THAT(got.status.error().text(), HasSubstr("lo"));
  EXPECT_EQ(fx.logs.WithPrefix("获取网卡信息失败:").size(), 1u);

  // A non-zero exit of the listing command itself becomes the error, with its status text.
  fx.runner->AnswerOthers([](const FakeRunner::Call&) { return FakeRunner::Exit(2); });
  got = GetNetInterface(fx.host);
  EXPECT_EQ(got.status.error().text(), "exit status 2");
}

}  // namespace
}  // namespace oska::event::tools
