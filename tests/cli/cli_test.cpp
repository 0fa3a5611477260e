// The local CVE commands' own logic: the selection dialogue, the tables and the cache file.
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/scoped.h"

namespace oska::cli {
namespace {

namespace fs = std::filesystem;
using oska::testing::ReadFile;
using oska::testing::TempDir;

// Five entries with ids 101 to 105 and names ending in 1 to 5; the dialogue refers to them by
// position, starting from 1.
std::vector<types::CVE> FiveCves() {
  std::vector<types::CVE> list;
  for (int i = 1; i <= 5; ++i) {
    list.push_back({100 + i, "CVE-2024-000" + std::to_string(i), "flaw " + std::to_string(i), ""});
  }
  return list;
}

// Pairs scripted input with captured output; in and out are declared before io, so both exist when
// LineIO is built from them.
struct Dialogue {
  explicit Dialogue(const std::string& input) : in(input), io(in, out) {}
  std::istringstream in;
  std::ostringstream out;
  LineIO io;
};

TEST(SelectRepairCVE, SelectionsFromTypedLines) {
  struct Case {
    const char* name;
    const char* input;
    std::set<int> selected;
    const char* printed;  // a text the dialogue must show, when set
  };
  // Every input ends with q, which ends the dialogue. Within one line, repeats count once; a later
  // line toggles a position off again. A range must have first < last and stay within the list, so
  // a one-item range is refused. An out-of-range word stops its line but keeps the positions
  // before it.
  const Case cases[] = {
      {"a number and a range", "1 3-5\nq\n", {1, 3, 4, 5}, "selectListV:5\n"},
      {"blanks around and between", "  2    4  \nq\n", {2, 4}, nullptr},
      {"a range of one",
       "2-2\nq\n",
       {},
       "firstN cannot be greater than lastN,please try input again\n"},
      {"a range backwards",
       "4-2\nq\n",
       {},
       "firstN cannot be greater than lastN,please try input again\n"},
      {"a range past the end",
       "4-6\nq\n",
       {},
       "firstN cannot be greater than lastN,please try input again\n"},
      {"zero", "0\nq\n", {}, "index out of range,please try input again\n"},
      {"past the end", "6\nq\n", {}, "index out of range,please try input again\n"},
      {"what came before a stop counts", "2 9 3\nq\n", {2}, nullptr},
      {"a leading hyphen is skipped", "-3 1\nq\n", {1}, "hyphenIndex:0\n"},
      {"two hyphens", "1-2-3 4\nq\n", {}, "invalid range format: 1-2-3"},
      {"selecting again cancels", "1\n1\nq\n", {}, nullptr},
      {"repeats count once", "2 2 1-3\nq\n", {1, 2, 3}, nullptr},
      {"nothing typed", "\nq\n", {}, nullptr},
      {"trace of a range", "1-2\nq\n", {1, 2}, "hyphenIndex:1\nfirst:1\nlast:2\n"},
      {"trace of a word", "3\nq\n", {3}, "hyphenIndex:-1\nword:3\nselectListV:3\n"},
  };
  // selectRepairCVE returns the chosen positions as a set; each trace text only has to appear
  // somewhere in the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d(c.input);
    auto selected = selectRepairCVE(FiveCves(), d.io);
    ASSERT_TRUE(selected.ok()) << selected.error().text();
    EXPECT_EQ(*selected, c.selected);
    if (c.printed != nullptr) {
      EXPECT_NE(d.out.str().find(c.printed), std::string::npos) << d.out.str();
    }
  }
}

TEST(SelectRepairCVE, BadNumbersAndEndOfInputFail) {
  struct Case {
    const char* input;
    const char* error_start;
  };
  // A word that does not parse, a number that overflows, or input ending before q makes the call
  // fail; rfind(..., 0) == 0 checks only how the error text starts.
  for (const Case& c :
       {Case{"a\n", "错误invalid start index: \"a\""}, Case{"x-2\n", "invalid firstN index: \"x\""},
        Case{"1-\n", "invalid lastN index: \"\""},
        Case{"99999999999999999999\n", "错误invalid start index: "},
        Case{"1\n", "standard input ended"}}) {
    SCOPED_TRACE(c.input);
    Dialogue d(c.input);
    auto selected = selectRepairCVE(FiveCves(), d.io);
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().text().rfind(c.error_start, 0), 0u) << selected.error().text();
  }
}

TEST(PrintCVEList, TableWithMarks) {
  // An empty list prints a single notice line instead of a header.
  EXPECT_EQ(printCVEList({}, {}), "No CVE entries to display.\n");
  auto list = FiveCves();
  list.resize(2);
  // Column widths are fixed, and the mark set holds positions, so {2} stars the second row.
  EXPECT_EQ(printCVEList(list, {2}),
            "  Selected  |  Index  |  CVE                   |  Description\n"
            "            |  1      |  CVE-2024-0001         |  flaw 1\n"
            "  *         |  2      |  CVE-2024-0002         |  flaw 2\n");
}

TEST(RangeNumbers, InclusiveAndChecked) {
  // Both ends are included, so equal ends give a single number.
  EXPECT_EQ(*rangeNumbers(3, 5), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(*rangeNumbers(2, 2), (std::vector<int>{2}));
  EXPECT_EQ(rangeNumbers(5, 3).error().text(), "start (5) cannot be greater than end (3)");
  // The full int range would hold 2^32 numbers, more than an int can count, so it is refused as an
  // overflow.
  EXPECT_EQ(rangeNumbers(-2147483647 - 1, 2147483647).error().text(),
            "overflow detected: start (-2147483648), end (2147483647)");
}

TEST(CVECache, LayoutOfASavedList) {
  std::vector<types::CVE> list = {{1, "CVE-2024-1", "first", ""}, {2, "CVE-2024-22", "漏洞", ""}};
  // The time line comes first, then the CVE rows padded to a fixed column, then the refresh and
  // update command hints; an empty list writes only the time line.
  EXPECT_EQ(CVECacheText(list, "Mon, 14 Dec 2026 10:21:14 UTC"),
            "Mon, 14 Dec 2026 10:21:14 UTC\n"
            "|CVE                 |Description \n"
            "|CVE-2024-1          |first \n"
            "|CVE-2024-22         |漏洞 \n"
            "please run the following command to refresh:\n"
            "/opt/oska-agent/usr/bin/torva-agent/oska-agent refresh\n"
            "please run the following command to update:\n"
            "/opt/oska-agent/usr/bin/torva-agent/oska-agent update\n");
  EXPECT_EQ(CVECacheText({}, "T"), "T\n");
  // RFC 1123 with the zone's abbreviation.
  oska::testing::ScopedEnv tz("TZ", "UTC");
  // getNowStr gives the current time in the same width as the fixed sample, ending in the zone
  // abbreviation chosen through TZ.
  const std::string now = getNowStr();
  EXPECT_EQ(now.size(), std::string("Mon, 14 Dec 2026 10:21:14 UTC").size()) << now;
  EXPECT_EQ(now.substr(now.size() - 4), " UTC");
}

TEST(CVECache, SaveReplacesAndCheckPrintsEveryLine) {
  TempDir dir("oska-cve");
  const fs::path path = dir.path() / "etc/sub/CVEcache_infos";
  std::ostringstream notes;
  // saveCVEList creates the missing parent directories, and on success it writes nothing to the
  // notes stream.
  ASSERT_TRUE(saveCVEList(path, {{7, "CVE-1", "d", ""}}, notes).ok());
  EXPECT_EQ(notes.str(), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode must be 0644 less the process umask; the lambda reads the umask by setting it and
  // putting it back.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // updateCVEtime leaves just a time line in the file, so exactly one newline remains.
  ASSERT_TRUE(updateCVEtime(path, notes).ok());
  std::string text = ReadFile(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  std::ostringstream shown;
  ASSERT_TRUE(ShowLocalCVEList(path, shown).ok());
  // ShowLocalCVEList echoes each line with a space added before its newline.
  EXPECT_EQ(shown.str(), text.substr(0, text.size() - 1) + " \n");
}

TEST(CVECache, CheckOnAFreshHostCreatesAnEmptyFile) {
  TempDir dir("oska-cve");
  const fs::path path = dir.path() / "etc/CVEcache_infos";
  std::ostringstream shown;
  // A missing cache file is created empty, along with its directories, and nothing is shown.
  ASSERT_TRUE(ShowLocalCVEList(path, shown).ok());
  EXPECT_EQ(shown.str(), "");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);

  // A directory in the file's place cannot be shown.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "CVEcache_infos");
  std::ostringstream failed;
  EXPECT_FALSE(ShowLocalCVEList(blocked / "CVEcache_infos", failed).ok());
  // On failure a message beginning with a fixed prefix is written to the given stream.
  EXPECT_EQ(failed.str().rfind("打开CVEcache_infos文件失败: ", 0), 0u) << failed.str();
}

}  // namespace
}  // namespace oska::cli
