// A CVE repair with the real dnf and rpm in a private installroot, from a copy of the package
// test repository (tests/support/pkg-bed) that carries advisories: OSKA-2024-0001 fixes
// CVE-2024-0001 and CVE-2024-0002 with alpha 2.0.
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

const std::string kHostRoots = std::string(OSKA_FIXTURES_DIR) + "/host_roots/";

constexpr const char* kUpdateInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update from="pkg-test@example.invalid" status="stable" type="security" version="1">
    <id>OSKA-2024-0001</id>
    <title>alpha security update</title>
    <issued date="2024-01-01 00:00:00"/>
    <updated date="2024-01-01 00:00:00"/>
    <severity>Important</severity>
    <description>alpha 2.0 fixes two flaws.</description>
    <references>
      <reference href="https://example.invalid/CVE-2024-0001" id="CVE-2024-0001" type="cve" title="CVE-2024-0001"/>
      <reference href="https://example.invalid/CVE-2024-0002" id="CVE-2024-0002" type="cve" title="CVE-2024-0002"/>
    </references>
    <pkglist>
      <collection short="oska-test">
        <name>oska-test</name>
        <package name="alpha" version="2.0" release="1" epoch="0" arch="noarch">
          <filename>alpha-2.0-1.noarch.rpm</filename>
        </package>
      </collection>
    </pkglist>
  </update>
</updates>
)";

// The shared test repository copied once per process, with the advisories added.
class AdvisoryRepo {
 public:
  static const AdvisoryRepo& Get() {
    static AdvisoryRepo repo;
    return repo;
  }
  const std::string& error() const { return error_; }
  std::string url() const { return "file://" + (dir_.path() / "repo").string(); }

 private:
  AdvisoryRepo() {
    const testing::PkgRepo* shared = testing::PkgRepo::Shared(&error_);
    if (shared == nullptr) return;
    std::filesystem::copy(shared->repo_dir(), dir_.path() / "repo",
                          std::filesystem::copy_options::recursive);
    const std::string xml = dir_.File("updateinfo.xml");
    FILE* f = std::fopen(xml.c_str(), "w");
    std::fputs(kUpdateInfo, f);
    std::fclose(f);
    utils::CmdResult r =
        utils::RunCmdSysctl("modifyrepo_c " + utils::ShellQuote(xml) + " " +
                                utils::ShellQuote((dir_.path() / "repo" / "repodata").string()),
                            120);
    if (r.error) error_ = "modifyrepo_c failed (" + r.error->text() + "): " + r.std_err;
  }

  std::string error_;
  testing::TempDir dir_{"oska-advisory-repo"};
};

class CveRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bed_.ok()) << bed_.error();
    ASSERT_EQ(AdvisoryRepo::Get().error(), "");
  }

  HandlerDeps Deps() {
    HandlerDeps deps = kit_.SystemDeps();
    deps.host_root = kHostRoots + "rhel8";
    deps.clock = &clock_;
    return deps;
  }
  nlohmann::json Repos() const {
    return {{{"id", "oska-sec"}, {"url", AdvisoryRepo::Get().url()}}};
  }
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
  EXPECT_EQ(a.result.Data["transaction"], "2");
  EXPECT_EQ(a.result.Data["alteredPkgs"]["Upgrade"], types::Json::array({"alpha-2.0-1.noarch"}));
  EXPECT_EQ(a.result.Data["alteredPkgs"]["Upgraded"], types::Json::array({"alpha-1.0-1.noarch"}));
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-2.0-1");

  const std::string stamp = testing::ReadFile(kit_.AgentPath("var/pkg_task.tm"));
  EXPECT_EQ(stamp, LocalStamp(clock_.Now()) + "\n");
  EXPECT_EQ(stamp.size(), 15u);

  const std::string log = bed_.CommandLog();
  EXPECT_THAT(log, HasSubstr("[--assumeyes] [upgrade-minimal] [--cve=CVE-2024-0001]\n"));
  EXPECT_THAT(log, HasSubstr("yum [updateinfo] [--config="));
  for (size_t at = log.find("[--config="); at != std::string::npos;
       at = log.find("[--config=", at + 1)) {
    size_t start = at + 10;
    EXPECT_FALSE(std::filesystem::exists(log.substr(start, log.find(']', start) - start)));
  }
}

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
  EXPECT_THAT(bed_.CommandLog(),
              HasSubstr("[update] [--cve=CVE-1'; touch " + marker + "; '] [--cve=--security]\n"));
  // Nothing matches those names: alpha stays where it was.
  EXPECT_EQ(bed_.Installed("alpha"), "alpha-1.0-1");
  EXPECT_NE(a.result.Code, 0) << a.bytes;
}

}  // namespace
}  // namespace oska::event::scanissue
