// The system scan as it runs on a host: the real command runner, the catalogue below a private
// host root, and the real rpm on the database of a package test bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "msg/event/register/register.h"
#include "support/config_host.h"
#include "support/handler_kit.h"
#include "support/pkg_bed.h"
#include "utils/cmd.h"

namespace oska::event::sysregister {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(RegisterOnAHost, DescribesTheHostWithItsInstalledPackages) {
  testing::PkgBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  // alpha has no epoch, beta has epoch 3.
  utils::CmdResult installed =
      utils::RunCmdSysctl("rpm -i --nodeps $(find " + utils::ShellQuote(bed.RepoUrl().substr(7)) +
                              " -name 'alpha-1.0-*.rpm' -o -name 'beta-1.0-*.rpm')",
                          120);
  ASSERT_TRUE(installed.ok()) << installed.std_err;

  testing::HandlerKit kit;
  const auto& root = kit.host_root();
  testing::WriteCatalogueHost(root);
  testing::WriteHostFile(root, "/etc/redhat-release", "Torva Linux release 9.2 (Blue)\n");
  testing::WriteHostFile(root, "/proc/cpuinfo",
                         "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\nmodel name\t: x\n");
  std::filesystem::create_directories(root / "sys/class/net");

  auto a = testing::RunTask(*kit.Make<Register>(kit.SystemDeps()), "{}");
  ASSERT_EQ(a.result.Code, 0) << a.result.Content;
  const auto& d = a.result.Data;
  const std::string packages = d["packages"]["stdout"];
  EXPECT_THAT(packages, ContainsRegex("(^|\n)alpha 1\\.0 1 noarch [0-9]+ \\(none\\)\n"));
  EXPECT_THAT(packages, ContainsRegex("(^|\n)beta 1\\.0 1 noarch [0-9]+ 3\n"));
  EXPECT_EQ(d["packages"]["returncode"], 0);
  EXPECT_EQ(d["systeminfo"]["stdout"], "Torva Linux release 9.2 (Blue)\n");
  EXPECT_EQ(d["baseinfo"]["cpu"]["num"], 2);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(d["baseinfo"]["hostname"]["name"], name);
  EXPECT_EQ(d["baseinfo"]["kernel_release"], "5.14.0-1.x86_64");
  EXPECT_EQ(d["net_interface"], nlohmann::ordered_json::array());
  EXPECT_EQ(d["config"]["security"]["sshd"]["PermitRootLogin"], "yes");
  // The kernel map comes from this machine's own sysctl -a.
  EXPECT_FALSE(d["config"]["kernel"].empty());
  EXPECT_THAT(bed.CommandLog(), HasSubstr("rpm [-qa] [--qf]"));
}

}  // namespace
}  // namespace oska::event::sysregister
