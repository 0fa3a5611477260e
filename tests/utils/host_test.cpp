/*
 * Tests the host queries: GetOsRelease reads release files under the root named by OSKA_HOST_ROOT,
 * versionPrefix maps a release line to a short name, GetOsArch follows an `arch` program found on
 * PATH, GetCupNum counts processor lines, and FileExists and isDigit are checked on edge inputs.
 * ScopedEnv sets each variable for one case, so every case sees its own fixture root or PATH.
 */
#include "utils/host.h"
#include "support/scoped.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace oska::utils {
namespace {

using oska::testing::ScopedEnv;
using oska::testing::TempDir;

namespace fs = std::filesystem;

// Each subdirectory is a fake host root holding its own release files.
const fs::path kRoots = fs::path(OSKA_FIXTURES_DIR) / "host_roots";

TEST(GetOsReleaseTest, FromHostRoot) {
  struct Case {
    const char* root;
    const char* release;
  };
  const Case cases[] = {
      {"productinfo", "V7(SP2)"},  // wins over redhat-release; first release line only
      {"productinfo_plain", "V10(SP1)"},
      {"centos7", "CentOS7"},
      {"rhel8", "CentOS8"},
      {"rhel7_server", "CentOS7"},
      {"other_release", "V10(SP1)"},
      {"mixed", "CentOS8"},  // the last recognised line wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The root changes per case and the variable is restored when `root` goes out of scope.
    ScopedEnv root("OSKA_HOST_ROOT", (kRoots / c.root).string());
    auto r = GetOsRelease();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.release);
  }
}

TEST(GetOsReleaseTest, NeitherFile) {
  TempDir empty;
  ScopedEnv root("OSKA_HOST_ROOT", empty.path().string());
  auto r = GetOsRelease();
  ASSERT_FALSE(r.ok());
  // The message is compared verbatim, so a change to the text in the host code must be made here
  // too.
  EXPECT_EQ(r.error().text(), "系统版本文件路径不存在");
}

TEST(GetOsReleaseTest, UnreadableProductInfoCountsAsEmpty) {
  // A directory in its place can be examined but not read.
  TempDir root_dir;
  // A directory at etc/.productinfo exists but cannot be read; with no other release file under
  // the root, this empty product info gives V10(SP1).
  fs::create_directories(root_dir.path() / "etc/.productinfo");
  ScopedEnv root("OSKA_HOST_ROOT", root_dir.path().string());
  auto r = GetOsRelease();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "V10(SP1)");
}

TEST(VersionPrefixTest, Lines) {
  struct Case {
    const char* line;
    const char* prefix;
  };
  // The major version is taken from the word after "release", with runs of spaces collapsed
  // ("7.9.2009" gives 7), and Red Hat lines map to the same CentOS prefix; lines with too few
  // words or of other vendors give "".
  const Case cases[] = {
      {"CentOS Linux release 7.9.2009 (Core)", "CentOS7"},
      {"CentOS  Stream   release 9", "CentOS9"},
      {"Red Hat Enterprise Linux Server release 7.9 (Maipo)", "CentOS7"},
      {"Red Hat Enterprise Linux release 8.6 (Ootpa)", "CentOS8"},
      {"CentOS Linux release", ""},  // too few words
      {"Red Hat Enterprise Linux release", ""},
      {"Fedora release 38", ""},
      {" CentOS Linux release 7", ""},  // callers trim; an untrimmed line does not begin so
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(versionPrefix(c.line), c.prefix);
  }
}

TEST(GetOsArchTest, FollowsTheArchCommand) {
  struct Case {
    const char* script;
    std::optional<std::string> arch;
  };
  const Case cases[] = {
      {"echo x86_64", "x86_64"},
      {"echo aarch64", "aarch64"},
      {"echo riscv64", "aarch64"},
      {"exit 2", std::nullopt},
  };
  TempDir bin;
  // The temporary directory goes first on PATH so its `arch` shadows the system one.
  std::string path = bin.path().string() + ":" + getenv("PATH");
  ScopedEnv env("PATH", path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    {
      // The script is rewritten with trunc for each case, and the stream is closed at the brace
      // before the file is made executable and run.
      std::ofstream arch(bin.path() / "arch", std::ios::trunc);
      arch << "#!/bin/sh\n" << c.script << "\n";
    }
    fs::permissions(bin.path() / "arch", fs::perms::owner_all);
    auto r = GetOsArch();
    if (c.arch) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, *c.arch);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "exit status 2");
    }
  }
}

TEST(GetCupNumTest, CountsProcessorLines) {
  ScopedEnv root("OSKA_HOST_ROOT", (kRoots / "centos7").string());
  auto r = GetCupNum();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The centos7 fixture's cpuinfo holds four processor lines.
  EXPECT_EQ(*r, 4);
}

TEST(FileExistsTest, OnlyNonDirectories) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The link points at a path that is never created, so FileExists must follow links and report
  // false.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_TRUE(FileExists((dir.path() / "file").string()));
  EXPECT_FALSE(FileExists(dir.path().string()));
  EXPECT_FALSE(FileExists((dir.path() / "missing").string()));
  EXPECT_FALSE(FileExists((dir.path() / "dangling").string()));
}

TEST(IsDigitTest, UnicodeDecimalDigits) {
  struct Case {
    const char* text;
    bool digit;
  };
  // An empty string counts as all digits; numeric characters that are not decimal digits, such as
  // ½ and ², are refused, and so are invalid or truncated UTF-8.
  const Case cases[] = {
      {"", true},
      {"0123456789", true},
      {"12a", false},
      {"-1", false},
      {"1.5", false},
      {" 1", false},
      {"\u0661\u0662\u0663", true},  // Arabic-Indic digits
      {"\uff15", true},              // fullwidth five
      {"\U0001D7CE", true},          // mathematical bold zero
      {"\u00bd", false},             // vulgar fraction one half: a number, not a digit
      {"\u00b2", false},             // superscript two
      {"\xff", false},               // not UTF-8
      {"\xd9", false},               // truncated sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isDigit(c.text), c.digit);
  }
}

}  // namespace
}  // namespace oska::utils
