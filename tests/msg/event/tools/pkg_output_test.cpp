// Output and history analysis over recorded yum-style (CentOS 7) outputs and hand-made edge
// cases; the history commands are answered by a recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "msg/event/tools/package/pkg_history.h"
#include "msg/event/tools/package/pkg_output.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::event::tools {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string Fixture(const std::string& name) {
  // Fixture files live under pkg_output in the fixtures directory.
  std::string text = testing::ReadFile(std::string(OSKA_FIXTURES_DIR) + "/pkg_output/" + name);
  // Empty text is flagged as a missing fixture but still returned, so the test carries on and
  // fails on its own checks.
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return text;
}

class HistoryTest : public ::testing::Test {
 protected:
  // No host tree or context is set; the history code here needs only the runner and the log.
  PkgHost Host() {
    PkgHost host;
    host.runner = runner_;
    host.log = logs_.logger();
    return host;
  }
  void Answer(const std::string& tool, const std::string& command, std::string out) {
    // Builds the exact command string the history code issues, LANG prefix included.
    runner_->Answer("LANG=en_US.UTF-8 " + tool + " " + command, FakeRunner::Ok(std::move(out)));
  }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  testing::LogCapture logs_;
};

// A repository-file path of the kind the driver generates; the search looks for it on a
// transaction's command line.
const std::string kKey = "/tmp/6f1c2a4e-0a7b-11ef-9f2d-52540012ab34.conf";

TEST_F(HistoryTest, YumHistoryIsSearchedNewestFirstForTheKey) {
  // which dnf fails, so the search uses yum.
  runner_->Answer("which dnf", FakeRunner::Exit(1));
  runner_->Answer("which yum", FakeRunner::Ok("/usr/bin/yum"));
  Answer("yum", "history", Fixture("yum7_history.out"));
  Answer("yum", "history info 15", Fixture("yum7_history_info_15.out"));
  std::string info14 = Fixture("yum7_history_info_14.out");
  // The fixture holds the placeholder @KEY@, five characters long, which is replaced by the key.
  info14.replace(info14.find("@KEY@"), 5, kKey);
  Answer("yum", "history info 14", info14);

  // Row 15 is listed first and its detail lacks the key, so row 14 is read next; the search stops
  // at the first match and never asks for 13.
  auto found = AnalyzeHistory(Host(), kKey);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->id, "14");
  ASSERT_TRUE(found->altered.has_value());
  const AlteredMap& m = *found->altered;
  // The map always holds all ten action keys, with an empty list for each action that did not
  // occur.
  EXPECT_EQ(m.size(), 10u);
  // "Updated"/"Update" are yum's words for the two sides of an upgrade; the "**" line has a
  // fourth field and ends the section, so the line after it is not read.
  EXPECT_THAT(m.at("Upgraded"), ElementsAre("bash-4.2.46-33.el7.x86_64"));
  EXPECT_THAT(m.at("Upgrade"), ElementsAre("4.2.46-34.el7_9.x86_64"));
  EXPECT_THAT(m.at("Dep-Install"), ElementsAre("tree-1.6.0-10.el7.x86_64"));
  EXPECT_THAT(m.at("Erase"), IsEmpty());
  EXPECT_THAT(m.at("Install"), IsEmpty());
  EXPECT_THAT(
      runner_->Commands(),
      ElementsAre("which dnf", "which yum", "LANG=en_US.UTF-8 yum history",
                  "LANG=en_US.UTF-8 yum history info 15", "LANG=en_US.UTF-8 yum history info 14"));
}

TEST_F(HistoryTest, NoMatchingTransactionIsNoError) {
  runner_->Answer("which dnf", FakeRunner::Ok());
  // The blank row between the two transactions is skipped, not read as an ID.
  Answer("dnf", "history",
         "ID     | Command line | Date and time    | Action(s) | Altered\n"
         "----------------------------------------------------------------\n"
         "     2 | install x    | 2026-01-01 10:00 | Install   |    1   \n"
         "\n"
         "     1 | install y    | 2026-01-01 09:00 | Install   |    1   \n");
  Answer("dnf", "history info 2", "Command Line   : install x\n");
  // This command line names another configuration file, so it is no match.
  Answer("dnf", "history info 1", "Command Line   : install y --config=/tmp/other.conf\n");
  auto found = AnalyzeHistory(Host(), kKey);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, "");
  EXPECT_FALSE(found->altered.has_value());
  // which dnf, the list, and the details of 2 and 1: four commands.
  EXPECT_EQ(runner_->Commands().size(), 4u);  // the blank row is skipped

  // The key must stand on the command line, not elsewhere in the detail.
  Answer("dnf", "history info 2", "Comment        : " + kKey + "\nCommand Line   : install x\n");
  auto elsewhere = GetTransactionId(Host(), kKey);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->id, "");
}

TEST_F(HistoryTest, FailedCommandsEndTheSearch) {
  runner_->Answer("which dnf", FakeRunner::Ok());
  // A failed history listing ends the search with the exit status as the error.
  runner_->Answer("LANG=en_US.UTF-8 dnf history", FakeRunner::Exit(1));
  auto list_failed = AnalyzeHistory(Host(), kKey);
  ASSERT_FALSE(list_failed.ok());
  EXPECT_EQ(list_failed.error().text(), "exit status 1");

  // Rows are read after the dashed line, so 9 is tried before 8.
  Answer("dnf", "history", "----------\n 9 | x\n 8 | y\n");
  // A failed detail command ends the search at once; 8 is never queried.
  runner_->Answer("LANG=en_US.UTF-8 dnf history info 9", FakeRunner::Exit(2));
  auto info_failed = GetTransactionId(Host(), kKey);
  ASSERT_FALSE(info_failed.ok());
  EXPECT_EQ(info_failed.error().text(), "exit status 2");
  EXPECT_EQ(runner_->Commands().back(), "LANG=en_US.UTF-8 dnf history info 9");

  runner_->Clear();
  runner_->Answer("which dnf", FakeRunner::Exit(1));
  runner_->Answer("which yum", FakeRunner::Exit(1));
  auto no_tool = GetTransactionId(Host(), kKey);
  ASSERT_FALSE(no_tool.ok());
  // Here a missing tool is an error, whereas InstallPackages reports it as code 2.
  EXPECT_EQ(no_tool.error().text(), "yum或dnf未安装");
  // Only the two which commands ran.
  EXPECT_EQ(runner_->Commands().size(), 2u);
}

TEST(AlteredPackagesTest, SectionEndsAtTheFirstLineOfAnotherShape) {
  const Lines detail = {
      "Command Line   : update -- x",        "Packages Altered:",
      "    Upgrade  x-2-1.x86_64 @repo",     "    Upgraded x-1-1.x86_64 @@System",
      "    True-Install y-1-1.noarch @repo", "",
      "    Install  z-1-1.noarch @repo",
  };
  // True-Install is recorded under Install; the empty line ends the section, so z is never read.
  AlteredMap m = ParseAlteredPackages(detail);
  EXPECT_EQ(m.size(), 10u);
  EXPECT_THAT(m.at("Upgrade"), ElementsAre("x-2-1.x86_64"));
  EXPECT_THAT(m.at("Upgraded"), ElementsAre("x-1-1.x86_64"));
  EXPECT_THAT(m.at("Install"), ElementsAre("y-1-1.noarch"));
  for (const char* key : {"Dep-Install", "Obsoleted", "Obsoleting", "Erase", "Reinstall",
                          "Downgrade", "Downgraded"}) {
    EXPECT_THAT(m.at(key), IsEmpty()) << key;
  }
  // An action word outside the table ends the section as well.
  AlteredMap other =
      ParseAlteredPackages({"Packages Altered:", "    Removed a-1 @r", "    Erase b-1 @r"});
  EXPECT_THAT(other.at("Erase"), IsEmpty());
}

TEST(InstallErrorCheckTest, DependencyProblems) {
  struct Case {
    const char* name;
    std::string out, err;
    std::int64_t code;
    std::string message;
  };
  // Each "nothing provides" line adds its own sentence, with everything after "needed by" taken as
  // the package; a generic Error gives 8 with a fixed message; "Complete!" in stdout, "Error:
  // Nothing to do" or a mere warning gives 0; a provider line before the error report is ignored.
  const std::vector<Case> cases = {
      {"missing provider", "Dependencies resolved.\n",
       "Error: \n Problem: conflicting requests\n  - nothing provides libx.so.1 needed by "
       "pkg-1.0-1.x86_64\n  - nothing provides liby.so.2 needed by other-2-1.noarch from r\n",
       8,
       "软件包pkg-1.0-1.x86_64需要的依赖项libx.so.1无法找到,可能为软件包组中缺少依赖包;"
       "软件包other-2-1.noarch from r需要的依赖项liby.so.2无法找到,可能为软件包组中缺少依赖包;"},
      {"generic", "", "Error: Transaction test error:\n", 8, "检测软件包安装依赖关系时发现问题"},
      {"completed anyway", "Complete!\n", "Error: x\n", 0, ""},
      {"nothing to do is no problem", "", "Error: Nothing to do\n", 0, ""},
      {"warning only", "Complete!\n", "warning: x\n", 0, ""},
      // A provider line before the problem report is not read.
      {"before the start", "", "nothing provides a needed by b\nError: c\n", 8,
       "检测软件包安装依赖关系时发现问题"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdReslut r = InstallErrorCheck("安装", c.out, c.err);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    // Stdout is always the split of the output, whatever the code.
    EXPECT_EQ(*r.Stdout, SplitOutputLines(c.out));
  }
  // Empty stderr gives an empty list, not the single empty entry that SplitOutputLines returns.
  EXPECT_THAT(*InstallErrorCheck("升级", "x", "").Stderr, IsEmpty());
}

TEST_F(HistoryTest, ResultCheckOutcomes) {
  struct Case {
    const char* name;
    std::string out, err;
    std::int64_t code;
  };
  // Code 5 comes from "Nothing to do" on stderr, a "Nothing to do." line, or "No packages marked
  // for update"; code 10 means stdout lacks "Complete!".
  const std::vector<Case> cases = {
      {"nothing to do on stderr", "Complete!\n", "Nothing to do\n", 5},
      {"nothing to do.", "Dependencies resolved.\nNothing to do.\nComplete!\n", "", 5},
      {"no packages marked", "No packages marked for update\nComplete!\n", "", 5},
      {"not complete", "Running transaction\n", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallData d = InstallResultCheck(Host(), "V10", kKey, "安装", c.out, c.err);
    EXPECT_EQ(d.Code, c.code);
    EXPECT_THAT(*d.StdOut, SplitOutputLines(c.out));
    if (c.code == 5) {
      EXPECT_EQ(d.Message, kNoOpText);
      EXPECT_FALSE(d.StdErr.has_value());
    } else {
      // The action word is built into the error message.
      EXPECT_EQ(d.Message, "安装软件包错误");
      ASSERT_TRUE(d.StdErr.has_value());
      EXPECT_THAT(*d.StdErr, IsEmpty());
    }
  }
  // None of these outcomes consults the history.
  EXPECT_THAT(runner_->Commands(), IsEmpty());
}

TEST_F(HistoryTest, CompletedRunGetsSummaryAndTransaction) {
  // "Nothing to do here" is not an exact no-op line, so this run counts as completed.
  const std::string out =
      "Upgraded:\n  x-2-1.x86_64\n\nInstalled:\n  y-1-1.x86_64\n\nNothing to do here\nComplete!\n";
  runner_->Answer("which dnf", FakeRunner::Ok());
  Answer("dnf", "history", "ID | Command line\n----------\n    31 | --config=" + kKey + "\n");
  Answer("dnf", "history info 31",
         "Command Line   : --config=" + kKey +
             " --assumeyes install -- y\nPackages Altered:\n    Install y-1-1.x86_64 @r\n"
             "    Upgrade x-2-1.x86_64 @r\n    Upgraded x-1-1.x86_64 @@System\n");
  InstallData d = InstallResultCheck(Host(), "V10", kKey, "安装", out, "");
  EXPECT_EQ(d.Code, 0);
  // The summary lists installs before upgrades, whatever order the output used.
  EXPECT_EQ(d.Message, "已安装软件包：  y-1-1.x86_64\n已升级软件包：  x-2-1.x86_64\n");
  EXPECT_EQ(d.TransactionID, "31");
  ASSERT_TRUE(d.AlteredPkgs.has_value());
  EXPECT_THAT(d.AlteredPkgs->at("Install"), ElementsAre("y-1-1.x86_64"));
  EXPECT_THAT(d.AlteredPkgs->at("Upgraded"), ElementsAre("x-1-1.x86_64"));
  EXPECT_THAT(*d.StdErr, IsEmpty());

  // When the history cannot be read, the whole result is dropped: code -1, no message, no stdout,
  // no altered packages.
  runner_->Answer("LANG=en_US.UTF-8 dnf history", FakeRunner::Exit(1));
  InstallData unread = InstallResultCheck(Host(), "V10", kKey, "安装", out, "");
  EXPECT_EQ(unread.Code, -1);
  EXPECT_EQ(unread.Message, "");
  EXPECT_FALSE(unread.StdOut.has_value());
  EXPECT_FALSE(unread.AlteredPkgs.has_value());
}

TEST(AnalyzeOutputTest, DnfStyleSectionsKeepTheirLines) {
  // A line of blanks does not end a section, and a header right after a section without an
  // empty line in between is read as one of its entries.
  Lines lines = SplitOutputLines(
      "Upgraded:\n  x-2-1.x86_64\n\nInstalled:\n  y-1-1.x86_64\n\n"
      "Dependency Installed:\n  d-1-1.noarch\n   \n  e-1-1.noarch\n\n"
      "Removed:\n  r-1-1.noarch\nDowngraded:\n  g-1-1.noarch\n\n"
      "Updated:\n  u-3-1.noarch\n\nDependency Upgraded:\n  du-1-1.noarch\n");
  // Updated and Upgraded merge into one upgrade line with Updated first; entries keep their
  // leading spaces, joined by ", "; Removed runs on through the unseparated Downgraded header and
  // its entry, which Downgraded also reports on its own line.
  EXPECT_EQ(AnalyzeOutputV10(lines),
            "已安装软件包：  y-1-1.x86_64\n"
            "已安装依赖软件包：  d-1-1.noarch,    ,   e-1-1.noarch\n"
            "已升级软件包：  u-3-1.noarch,   x-2-1.x86_64\n"
            "已升级依赖软件包：  du-1-1.noarch\n"
            "已降级软件包：  g-1-1.noarch\n"
            "已删除软件包：  r-1-1.noarch, Downgraded:,   g-1-1.noarch\n");
  // Output without sections gives an empty summary.
  EXPECT_EQ(AnalyzeOutputV10(SplitOutputLines("Complete!\n")), "");
  // "Installed:" must be the whole line.
  EXPECT_EQ(AnalyzeOutputV10({" Installed:", "  a"}), "");
}

TEST(AnalyzeOutputTest, YumStyleUpdateWithEpochs) {
  Lines lines = SplitOutputLines(Fixture("yum7_update.out"));
  // The map goes from package name to name-version-release.arch.
  EXPECT_THAT(
      UpdateStatMap(lines, "Updated:"),
      ::testing::UnorderedElementsAre(::testing::Pair("openssl", "openssl-1.0.2k-25.el7_9.x86_64"),
                                      ::testing::Pair("systemd", "systemd-219-78.el7_9.7.x86_64")));
  // The dependency section is shown as yum printed it, several packages to a line.
  auto dep = std::find(lines.begin(), lines.end(), "Dependency Updated:");
  ASSERT_NE(dep, lines.end());
  // Main sections are rewritten into that form, while dependency lines are copied as yum printed
  // them.
  EXPECT_EQ(AnalyzeOutputV7(lines),
            "已升级软件包：openssl-1.0.2k-25.el7_9.x86_64, systemd-219-78.el7_9.7.x86_64\n"
            "已升级依赖软件包：" +
                dep[1] + ", " + dep[2] + "\n");
  // The copied line keeps yum's "name.arch epoch:version" layout.
  EXPECT_THAT(dep[1], ::testing::StartsWith("  openssl-libs.x86_64 1:1.0.2k-25.el7_9 "));
}

TEST(AnalyzeOutputTest, YumStyleInstallWithSeveralPackagesPerLine) {
  Lines lines = SplitOutputLines(Fixture("yum7_install.out"));
  auto installed = UpdateStatMap(lines, "Installed:");
  EXPECT_THAT(installed, UnorderedElementsAre(
                             ::testing::Pair("httpd", "httpd-2.4.6-99.el7.centos.1.x86_64"),
                             ::testing::Pair("java-1.8.0-openjdk",
                                             "java-1.8.0-openjdk-1.8.0.412.b08-1.el7_9.x86_64")));
  auto deps = UpdateStatMap(lines, "Dependency Installed:");
  // Four packages come from the dependency lines, several of them sharing a line.
  EXPECT_EQ(deps.size(), 4u);
  EXPECT_EQ(deps["mailcap"], "mailcap-2.1.41-2.el7.noarch");
  const std::string summary = AnalyzeOutputV7(lines);
  EXPECT_THAT(
      summary,
      ::testing::StartsWith(
          "已安装软件包：httpd-2.4.6-99.el7.centos.1.x86_64, "
          "java-1.8.0-openjdk-1.8.0.412.b08-1.el7_9.x86_64\n已安装依赖软件包：  apr.x86_64"));
  // Two lines: installed and dependency-installed.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2);

  // Two packages on one line, as in the smallest case.
  EXPECT_EQ(AnalyzeOutputV7({"Installed:", "  a.x86_64 0:1-2.el7  b.noarch 0:3-4.el7", ""}),
            "已安装软件包：a-1-2.el7.x86_64, b-3-4.el7.noarch\n");
}

TEST(AnalyzeOutputTest, YumStyleInstalledAndRemovedIsADowngrade) {
  Lines lines = SplitOutputLines(Fixture("yum7_history_undo.out"));
  // In this undo output, bash appears as downgraded and tree as removed.
  EXPECT_EQ(AnalyzeOutputV7(lines),
            "已降级软件包：bash-4.2.46-34.el7_9.x86_64\n已删除软件包：tree-1.6.0-10.el7.x86_64\n");
  EXPECT_EQ(AnalyzeOutputV7(SplitOutputLines("Complete!\n")), "");
}

TEST(AnalyzeOutputTest, LinesSplitAtEveryBreak) {
  // A trailing break yields a final empty entry, and empty text yields one empty entry.
  EXPECT_THAT(SplitOutputLines("a\nb\n"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitOutputLines(""), ElementsAre(""));
  EXPECT_TRUE(SaysNothingToDo({"Error: Nothing to do"}));
  // Extra words or a leading space stop a line from counting as a no-op.
  EXPECT_FALSE(SaysNothingToDo({"Nothing to do here", " Nothing to do."}));
}

}  // namespace
}  // namespace oska::event::tools
