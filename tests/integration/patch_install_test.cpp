// A patch install from the server's side: the real agent installs from the package test
// repository with the real dnf in a private installroot (tests/support/pkg-bed), and the
// simulator receives the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/agent_harness.h"
#include "support/pkg_bed.h"

namespace oska::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PatchInstallEndToEnd, ServerGetsTheRunAndASecondIdenticalTaskIsANoOp) {
  PkgBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto h = AgentHarness::Start({.env = {"OSKA_PKG_BED=" + bed.dir().string()}});
  ASSERT_TRUE(h.ok()) << h.error().text();
  // The release the driver reads below the agent's host root.
  std::ofstream((*h)->host() / "etc/redhat-release")
      << "Red Hat Enterprise Linux release 8.6 (Ootpa)\n";

  auto body = [&bed](const std::string& id) {
    return json{{"messageId", id},
                {"repos", {{{"id", "oska-test"}, {"url", bed.RepoUrl()}}}},
                {"packages", {{{"name", "alpha"}, {"url", "alpha-1.0"}}}},
                {"checkDeps", false},
                {"excludePackages", json::array()}}
        .dump();
  };
  SimRun first = (*h)->Send("PATCHINSTALL", body("pi-1"), "--message-id pi-1", 120);
  ASSERT_EQ(first.status, 0) << first.err << (*h)->AgentOutput();
  json res = json::parse(first.out, nullptr, false);
  ASSERT_TRUE(res.is_object()) << first.out;
  EXPECT_EQ(res["code"], 0) << first.out;
  EXPECT_EQ(res["type"], 4);
  EXPECT_EQ(res["messageId"], "pi-1");
  EXPECT_EQ(res["uuid"], (*h)->uuid());
  EXPECT_THAT(res["content"].get<std::string>(), StartsWith("已安装软件包：  alpha-1.0-1.noarch"));
  EXPECT_EQ(res["data"]["transaction"], "1");
  EXPECT_EQ(res["data"]["alteredPkgs"]["Install"], json::array({"alpha-1.0-1.noarch"}));
  EXPECT_THAT(res["data"]["scan"].get<std::string>(), HasSubstr("alpha 1.0 1 noarch "));
  EXPECT_EQ(bed.Installed("alpha"), "alpha-1.0-1");

  SimRun second = (*h)->Send("PATCHINSTALL", body("pi-2"), "--message-id pi-2", 120);
  ASSERT_EQ(second.status, 0) << second.err << (*h)->AgentOutput();
  json again = json::parse(second.out, nullptr, false);
  ASSERT_TRUE(again.is_object()) << second.out;
  EXPECT_EQ(again["code"], 20506) << second.out;
  EXPECT_EQ(again["data"]["transaction"], "");
}

}  // namespace
}  // namespace oska::testing
