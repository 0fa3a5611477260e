// A CVE repair with the real dnf and rpm in a private installroot, from a copy of the package
// test repository that carries advisories (testing::AdvisoryRepo).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "msg/event/patchinstall/patchinstall.h"
#include "msg/event/scanissue/scanissue.h"
#include "support/handler_kit.h"
#include "support/pkg_bed.h"
#include "support/scoped.h"
#include "utils/cmd.h"

namespace oska::event::scanissue {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Deps() points every handler at the rhel8 host root under this directory.
const std::string kHostRoots = std::string(OSKA_FIXTURES_DIR) + "/host_roots/";

class CveRepairTest : public ::testing::Test {
 protected:
  // Both checks run before any test body, so that a broken installroot or a missing advisory
  // repository stops the test here instead of showing up later as an unrelated failure.
  void SetUp() override {
    ASSERT_TRUE(bed_.ok()) << bed_.error();
    ASSERT_EQ(testing::AdvisoryRepo::Get().error(), "");
  }

  // Starts from the kit's system dependencies and sets the host root and the clock, so that the
  // reminder stamp can be compared with clock_.Now().
  HandlerDeps Deps() {
    HandlerDeps deps = kit_.SystemDeps();
    deps.host_root = kHostRoots + "rhel8";
    deps.clock = &clock_;
    return deps;
  }
  nlohmann::json Repos() const {
    return {{{"id", "oska-sec"}, {"url", testing::AdvisoryRepo::Get().url()}}};
  }
  // Installs alpha 1.0 through the patch-install handler, so the repair has a package to upgrade;
  // the ASSERTs end the test if that setup fails.
  void InstallAlphaOne() {
    nlohmann::json body = {
        {"repos", Repos()},
        {"packages", {{{"name", "alpha"}, {"version", "1.0"}, {"url", "alpha-1.0"}}}}};
    auto installer = kit_.Make<patchinstall::PatchInstall>(Deps());
    ASSERT_EQ(testing::RunTask(*installer, body.dump()).result.Code, 0);
    ASSERT_EQ(bed_.Installed("alpha"), "alpha-1.0-1");
  }

  testing::PkgBed bed_;
  testing::HandlerKit kit_;
  base::FakeClock clock_;
};

// Only CVE-2024-0001 is asked for, but the advisory that fixes it also lists CVE-2024-0002, so
// both are expected among the repaired names.
TEST_F(CveRepairTest, RepairsTheCvesTheAdvisoryFixesAndLeavesTheReminder) {
  InstallAlphaOne();
  nlohmann::json body = {{"repos", Repos()},
                         {"excludePackages", nlohmann::json::array()},
                         {"cveNames", {"CVE-2024-0001"}},
                         {"cveMap", {{"CVE-2024-0001", true}}},
                         {"upgradedLatest", false}};
  auto handler = kit_.Make<ScanIssue>(Deps());
  testing::TaskAnswer a = testing::RunTask(*handler, body.dump());

  EXPECT_EQ(a.result.Code, 0) << a.bytes;
  EXPECT_EQ(a.result.Content, "CVE修复成功");
  EXPECT_THAT(a.result.Data["repairCveNames"].get<std::vector<std::string>>(),
              UnorderedElementsAre("CVE-2024-0001", "CVE-2024-0002"));
  // The repair is expected to be the second transaction of the installroot, after the install done
  // by InstallAlphaOne.
  EXPECT_EQ(a.result.Data["transaction"], "2");
  EXPECT_EQ(a.result.Data["alteredPkgs"]["Upgrade"], types::Json::array({"alpha-2.0-1.noarch"}));
  EXPECT_EQ(a.result.Data["alteredPkgs"]["Upgraded"], types::Json::array({"alpha-1.0-1.noarch"}));
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-2.0-1");

  // The cveMap entry is true, so the reminder is written: a 14-character local stamp plus a
  // newline, 15 bytes in all.
  const std::string stamp = testing::ReadFile(kit_.AgentPath("var/pkg_task.tm"));
  EXPECT_EQ(stamp, LocalStamp(clock_.Now()) + "\n");
  EXPECT_EQ(stamp.size(), 15u);

  const std::string log = bed_.CommandLog();
  EXPECT_THAT(log, HasSubstr("[--assumeyes] [upgrade-minimal] [--cve=CVE-2024-0001]\n"));
  EXPECT_THAT(log, HasSubstr("yum [updateinfo] [--config] ["));
  // Walks every "[--config] [" in the log. That text is 12 characters long, so start is the first
  // character of the repository file path, which ends at the next ']'. Each such file must be gone
  // once the task has ended.
  for (size_t at = log.find("[--config] ["); at != std::string::npos;
       at = log.find("[--config] [", at + 1)) {
    size_t start = at + 12;
    EXPECT_FALSE(std::filesystem::exists(log.substr(start, log.find(']', start) - start)));
  }
}

// The shell characters in the CVE names and in the excluded package must reach dnf as plain words;
// the marker file would exist if any part of them had run as a command.
TEST_F(CveRepairTest, NamesWithShellCharactersRunNothingElse) {
  InstallAlphaOne();
  testing::TempDir scratch;
  const std::string marker = scratch.File("ran");
  nlohmann::json body = {{"repos", Repos()},
                         {"excludePackages", {"x; touch " + marker}},
                         {"cveNames", {"CVE-1'; touch " + marker + "; '", "--security"}},
                         {"upgradedLatest", true}};
  auto handler = kit_.Make<ScanIssue>(Deps());
  testing::TaskAnswer a = testing::RunTask(*handler, body.dump());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // "--security" reaches dnf as the value of a --cve option, not as an option of its own.
  EXPECT_THAT(bed_.CommandLog(),
              HasSubstr("[update] [--cve=CVE-1'; touch " + marker + "; '] [--cve=--security]\n"));
  // Nothing matches those names: alpha stays where it was.
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-1.0-1");
  // No advisory matches either name, so the task must not answer code 0.
  EXPECT_NE(a.result.Code, 0) << a.bytes;
}

}  // namespace
}  // namespace oska::event::scanissue
