// The CVE repair through the recording runner: what it runs, how the listings before and after
// turn into the repaired CVEs, the codes, and the reminder file.
#include "msg/event/scanissue/scanissue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/handler_kit.h"
#include "support/pkg_fake_host.h"
#include "support/scoped.h"

namespace oska::event::scanissue {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Returns the path between "--config '" and the next quote. That prefix is 10 characters, so after
// the step `at` points at the path: "dnf --config '/tmp/a.conf' x" gives "/tmp/a.conf". It returns
// an empty string when the option is absent.
std::string RepoFileOf(const std::string& command) {
  // The file is a word of its own after the option, in the repair and the advisory listing.
  auto at = command.find("--config '");
  if (at == std::string::npos) return "";
  at += 10;
  return command.substr(at, command.find('\'', at) - at);
}

// Builds advisory listing text: one header line, then a block of Update ID, CVEs and Description
// for each CVE, so each name appears twice in the text.
std::string Listing(const std::vector<std::string>& cves) {
  std::string out = "Last metadata expiration check: 0:00:01 ago.\n";
  for (const std::string& cve : cves) {
    out += "  Update ID: OSKA-1\n       CVEs: " + cve + "\nDescription: fixes " + cve + "\n";
  }
  return out;
}

// Repair output that ends in "Complete!", which these tests treat as a finished run.
const std::string kUpgraded =
    "Upgrading:\n alpha noarch 2.0-1 r 5.9 k\n\nUpgraded:\n  alpha-2.0-1.noarch\n\nComplete!\n";

// A root host with dnf: the advisory listing answers `before` and then `after`, the repair
// `repair`, and the history finds the repair's transaction as number 9.
struct World {
  testing::HandlerKit kit;
  testing::PkgFakeHost host{kit};
  base::FakeClock clock;
  // Advisories the listing shows on its first call (`before`) and on every later call (`after`);
  // both start empty.
  std::vector<std::string> before, after;
  utils::CmdResult repair = testing::FakeRunner::Ok(kUpgraded);
  // Counts the listings answered; only the first gets `before`.
  int listings = 0;
  // Repository file named by the last listing command. The history info answer echoes it, and Run
  // checks afterwards that it was deleted.
  std::string repo_file;

  World() {
    // Commands are matched in this order. The history shows one transaction, number 9, and its
    // info reports alpha upgraded from 1.0-1 to 2.0-1. Any command that matches nothing succeeds
    // with empty output.
    kit.runner->AnswerOthers([this](const testing::FakeRunner::Call& call) -> utils::CmdResult {
      const std::string& c = call.command;
      if (c.find(" updateinfo ") != std::string::npos) {
        repo_file = RepoFileOf(c);
        return testing::FakeRunner::Ok(Listing(listings++ == 0 ? before : after));
      }
      if (c == "LANG=en_US.UTF-8 dnf history") {
        return testing::FakeRunner::Ok("ID | Command line | Date\n----------\n     9 | x | now\n");
      }
      if (c == "LANG=en_US.UTF-8 dnf history info 9") {
        return testing::FakeRunner::Ok("Command Line   : --config=" + repo_file +
                                       " upgrade\nPackages Altered:\n    Upgrade  "
                                       "alpha-2.0-1.noarch @r\n    Upgraded alpha-1.0-1.noarch "
                                       "@@System\n");
      }
      // Only the repair carries --assumeyes, so a test can change its answer through `repair`
      // before calling Run.
      if (c.find(" --assumeyes ") != std::string::npos) return repair;
      return testing::FakeRunner::Ok();
    });
  }

  // Builds a new handler on each call, using this World's clock, then checks that the repository
  // file seen in the listings no longer exists.
  testing::TaskAnswer Run(const types::Json& body) {
    event::HandlerDeps deps = host.deps();
    deps.clock = &clock;
    auto handler = kit.Make<ScanIssue>(deps);
    testing::TaskAnswer a = testing::RunTask(*handler, body.dump());
    if (!repo_file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(repo_file));
    }
    return a;
  }
  // First recorded command holding --assumeyes, or an empty string if no repair ran.
  std::string RepairCommand() const {
    for (const std::string& c : kit.runner->Commands()) {
      if (c.find(" --assumeyes ") != std::string::npos) return c;
    }
    return "";
  }
  std::filesystem::path Reminder() const { return kit.AgentPath("var/pkg_task.tm"); }
};

// One repository "r", with kernel excluded. By default cveMap is empty and upgradedLatest is
// false, which selects upgrade-minimal.
types::Json Body(std::vector<std::string> cves, types::Json cve_map = types::Json::object(),
                 bool latest = false) {
  return {{"repos", {{{"id", "r"}, {"url", "file:///r"}}}},
          {"excludePackages", {"kernel"}},
          {"cveNames", cves},
          {"cveMap", cve_map},
          {"upgradedLatest", latest}};
}

std::vector<std::string> Names(const testing::TaskAnswer& a) {
  return a.result.Data["repairCveNames"].get<std::vector<std::string>>();
}

// An empty CVE list and an empty repository list both stop the task before any command runs; they
// answer the same code with different texts.
TEST(ScanIssueTest, MissingNamesOrRepositoriesRunNothing) {
  World empty_names;
  testing::TaskAnswer a = empty_names.Run(Body({}));
  EXPECT_EQ(a.result.Code, 20505);
  EXPECT_EQ(a.result.Content, "CVE名称参数缺失");
  EXPECT_EQ(a.result.Type, SCANISSUE);
  EXPECT_EQ(a.result.Data["stdout"], types::Json::array());
  EXPECT_EQ(a.result.Data["alteredPkgs"], types::Json::object());
  EXPECT_THAT(empty_names.kit.runner->Commands(), IsEmpty());

  World no_repos;
  types::Json body = Body({"CVE-2024-0001"});
  body["repos"] = types::Json::array();
  a = no_repos.Run(body);
  EXPECT_EQ(a.result.Code, 20505);
  EXPECT_EQ(a.result.Content, "下发任务的软件包组为空");
  EXPECT_THAT(no_repos.kit.runner->Commands(), IsEmpty());
}

// Two CVEs are asked for while the listing shows one. The repair still names both, each quoted as
// its own --cve option after --exclude and --assumeyes.
TEST(ScanIssueTest, CommandsOfARepair) {
  World w;
  w.before = {"CVE-2024-0001"};
  testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001", "CVE-2024-0002"}));
  ASSERT_FALSE(w.repo_file.empty());
  const std::string listing = "LANG=en_US.UTF-8 yum updateinfo --config '" + w.repo_file +
                              "' --disablerepo='*' --enablerepo='r' info";
  EXPECT_EQ(w.kit.runner->Commands()[0], listing);
  EXPECT_EQ(w.RepairCommand(), "LANG=en_US.UTF-8 dnf --config '" + w.repo_file +
                                   "' --disablerepo='*' --enablerepo='r' --exclude='kernel' "
                                   "--assumeyes upgrade-minimal --cve='CVE-2024-0001' "
                                   "--cve='CVE-2024-0002'");
  // The history is read between the repair and the listing after it.
  const std::vector<std::string> commands = w.kit.runner->Commands();
  // The last two commands must be the history info of transaction 9 and then the same listing as
  // the first command.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2], "LANG=en_US.UTF-8 dnf history info 9");
  EXPECT_EQ(commands.back(), listing);
  EXPECT_EQ(a.result.Code, 0);

  // With upgradedLatest true, the repair uses update instead of upgrade-minimal.
  World latest;
  latest.Run(Body({"CVE-2024-0001"}, types::Json::object(), true));
  EXPECT_THAT(latest.RepairCommand(), HasSubstr(" --assumeyes update --cve='CVE-2024-0001'"));

  // Every repository id goes into one comma-joined --enablerepo, and every CVE is quoted, even one
  // that starts with a dash.
  EXPECT_EQ(generateUpdateInfoCmd({"CVE-1", "-x"}, "/tmp/p.conf", {{"a", ""}, {"b", ""}}),
            "LANG=en_US.UTF-8 yum updateinfo --config '/tmp/p.conf' --cve='CVE-1' --cve='-x' "
            "--disablerepo='*' --enablerepo='a,b' info");
}

// Kept: CVE, a four-digit year, a dash and four or more digits, so "CVE-24-1" and "CVE-2024-123"
// are dropped. The trailing comma is not part of the match, and the repeated 0001 stays in input
// order.
TEST(ScanIssueTest, ExtractCvesKeepsOrderAndRepeats) {
  EXPECT_THAT(extractCVEs("CVE-2024-0001 x CVE-2023-12345, CVE-2024-0001 CVE-24-1 CVE-2024-123"),
              ElementsAre("CVE-2024-0001", "CVE-2023-12345", "CVE-2024-0001"));
  EXPECT_THAT(extractCVEs(""), IsEmpty());
}

TEST(ScanIssueTest, RepairedCvesAndTheReminder) {
  // The test relies on a newly made clock reporting the same time as the clock of each World.
  const std::string stamp = LocalStamp(base::FakeClock().Now());
  ASSERT_EQ(stamp.size(), 14u);
  {
    SCOPED_TRACE("closes A, which needs a restart");
    World w;
    // The difference between before and after is CVE-2024-0001, and its map entry is true, so the
    // reminder holds the stamp.
    w.before = {"CVE-2024-0001", "CVE-2024-0003"};
    w.after = {"CVE-2024-0003"};
    testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}, {{"CVE-2024-0001", true}}));
    EXPECT_EQ(a.result.Code, 0);
    EXPECT_EQ(a.result.Content, "CVE修复成功");
    EXPECT_THAT(Names(a), ElementsAre("CVE-2024-0001"));
    EXPECT_EQ(a.result.Data["transaction"], "9");
    EXPECT_EQ(a.result.Data["alteredPkgs"]["Upgrade"], types::Json::array({"alpha-2.0-1.noarch"}));
    EXPECT_EQ(a.result.Data["stderr"], types::Json::array());
    EXPECT_EQ(testing::ReadFile(w.Reminder()), stamp + "\n");
  }
  {
    // Both listings are empty, so nothing is closed. The asked CVE-2024-0002 is still reported,
    // and its true entry writes the reminder; 0009 is false and not asked for.
    SCOPED_TRACE("closes nothing, B needs a restart: B is reported");
    World w;
    testing::TaskAnswer a =
        w.Run(Body({"CVE-2024-0002"}, {{"CVE-2024-0002", true}, {"CVE-2024-0009", false}}));
    EXPECT_EQ(a.result.Code, 0);
    EXPECT_THAT(Names(a), ElementsAre("CVE-2024-0002"));
    EXPECT_EQ(testing::ReadFile(w.Reminder()), stamp + "\n");
  }
  {
    // The closed CVE maps to false, so no reminder file is made.
    SCOPED_TRACE("closes A, no restart needed: no reminder");
    World w;
    w.before = {"CVE-2024-0001"};
    testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}, {{"CVE-2024-0001", false}}));
    EXPECT_THAT(Names(a), ElementsAre("CVE-2024-0001"));
    EXPECT_FALSE(std::filesystem::exists(w.Reminder()));
  }
}

// A wrong entry of cveMap is reported once and the task runs with the entries that were right;
// a problem of an earlier field is the one reported instead.
TEST(ScanIssueTest, AMapEntryOfTheWrongKindIsReportedAndTheRestRuns) {
  struct Row {
    const char* label;
    types::Json body;
    std::string logged;
  };
  // "CVE-2" maps to a string where a bool is expected.
  types::Json wrong_entry = Body({"CVE-2024-0001"}, {{"CVE-2024-0001", true}, {"CVE-2", "yes"}});
  // excludePackages comes before cveMap, so its error is the single one logged for this body.
  types::Json also_bad_names = wrong_entry;
  also_bad_names["excludePackages"] = 7;
  types::Json not_a_map = Body({"CVE-2024-0001"});
  // A cveMap that is an array instead of an object.
  not_a_map["cveMap"] = types::Json::array({"CVE-2024-0001"});
  for (const Row& row : std::vector<Row>{
           {"wrong entry", wrong_entry,
            "解析JSON出错json: cannot unmarshal string into field cveMap of type bool:"},
           {"earlier field first", also_bad_names,
            "解析JSON出错json: cannot unmarshal number into field excludePackages of type "
            "[]string:"},
           {"not a map", not_a_map,
            "解析JSON出错json: cannot unmarshal array into field cveMap of type "
            "map[string]bool:"},
       }) {
    SCOPED_TRACE(row.label);
    World w;
    w.before = {"CVE-2024-0001"};
    testing::TaskAnswer a = w.Run(row.body);
    // In every row the task still repairs CVE-2024-0001 and answers code 0.
    EXPECT_EQ(a.result.Code, 0);
    EXPECT_THAT(Names(a), ElementsAre("CVE-2024-0001"));
    auto logged = w.kit.logs.WithPrefix("解析JSON出错");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, row.logged);
    // The entry that was right still asks for the reminder.
    EXPECT_EQ(std::filesystem::exists(w.Reminder()), row.body["cveMap"].is_object());
  }
}

TEST(ScanIssueTest, RepairsThatDidNotComplete) {
  {
    // The output has no "Complete!", so the code is 1. The listings still show CVE-2024-0001
    // closed, so it is reported and the reminder is written.
    SCOPED_TRACE("no Complete!, but A closed all the same");
    World w;
    w.before = {"CVE-2024-0001"};
    w.repair = testing::FakeRunner::Ok("Running transaction\n");
    testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}, {{"CVE-2024-0001", true}}));
    EXPECT_EQ(a.result.Code, 1);
    EXPECT_EQ(a.result.Content, "升级软件包错误");
    EXPECT_THAT(Names(a), ElementsAre("CVE-2024-0001"));
    // Holds one entry: the repair's stderr, which is empty here.
    EXPECT_EQ(a.result.Data["stderr"], types::Json::array({""}));
    EXPECT_TRUE(std::filesystem::exists(w.Reminder()));
  }
  {
    // Without "Complete!" and with before equal to after, nothing is closed: a code of its own, no
    // names and no reminder.
    SCOPED_TRACE("no Complete!, nothing closed");
    World w;
    w.before = {"CVE-2024-0001"};
    w.after = {"CVE-2024-0001"};
    w.repair = testing::FakeRunner::Ok("Running transaction\n");
    testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}, {{"CVE-2024-0001", true}}));
    EXPECT_EQ(a.result.Code, 20531);
    EXPECT_THAT(Names(a), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(w.Reminder()));
  }
  {
    SCOPED_TRACE("nothing to do");
    World w;
    // dnf finishes with "Complete!" but reports nothing to do; the answer has its own code and
    // text.
    w.repair = testing::FakeRunner::Ok("Dependencies resolved.\nNothing to do.\nComplete!\n");
    testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}));
    EXPECT_EQ(a.result.Code, 20526);
    EXPECT_THAT(a.result.Content, HasSubstr("未发生实际操作"));
  }
  {
    SCOPED_TRACE("the repair command fails");
    World w;
    // A non-zero exit answers code 20501 with the exit status appended. listings stays 1 because
    // no listing runs after a failed repair.
    w.repair = testing::FakeRunner::Exit(1, "", "Error: Unable to find a match\n");
    testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}));
    EXPECT_EQ(a.result.Code, 20501);
    EXPECT_EQ(a.result.Content, "修复CVE异常 exit status 1");
    EXPECT_EQ(a.result.Data["stdout"], types::Json::array());
    EXPECT_EQ(w.listings, 1);
  }
}

TEST(ScanIssueTest, ListingThatFailsEndsTheTask) {
  World w;
  // Every command fails. The listing is the first command, so the task ends there with the same
  // code as a failed repair but the advisory text. repo_file proves the listing was tried, and Run
  // checks that the file was removed.
  w.kit.runner->AnswerOthers([&w](const testing::FakeRunner::Call& call) {
    w.repo_file = RepoFileOf(call.command);
    return testing::FakeRunner::Exit(1, "", "Error: Failed to download metadata\n");
  });
  testing::TaskAnswer a = w.Run(Body({"CVE-2024-0001"}));
  EXPECT_EQ(a.result.Code, 20501);
  EXPECT_EQ(a.result.Content, "获取安全公告信息异常 exit status 1");
  EXPECT_FALSE(w.repo_file.empty());
}

// A second write replaces the whole file instead of adding to it.
TEST(ScanIssueTest, ReminderReplacesAnEarlierOneWhole) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "var" / "pkg_task.tm";
  ASSERT_TRUE(WritePkgReminder(SystemFiles(), path, "20240101000000").ok());
  ASSERT_TRUE(WritePkgReminder(SystemFiles(), path, "20240305140709").ok());
  EXPECT_EQ(testing::ReadFile(path), "20240305140709\n");
}

}  // namespace
}  // namespace oska::event::scanissue
