/*
 * Tests the readers that turn configuration files into key/value maps, one per file format, and
 * the line reader they share. It also tests ConfigScan, which fills a SystemConfig from each
 * catalogue file under the host root and from the output of sysctl -a. Reader tests write one file
 * at /etc/test.conf through the fixture and compare the map. Scan tests lay out a whole host and
 * gather failures in an ErrorCollector, checking that one failing source does not stop the rest.
 */
#include "msg/event/tools/configuration/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "utils/command_runner.h"

namespace oska::event::tools {
namespace {

using testing::ConfigFixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Case {
  std::string name;
  std::string file;
  ConfigMap want;
};

// Each test gets its own fixture and temporary root; Put overwrites the same file, so table cases
// within a test do not interfere.
class ReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path Put(const std::string& content) {
    return fx.Write("/etc/test.conf", content);
  }
  ConfigFixture fx;
  const log::Logger& log() { return fx.host.log; }
};

// A line needs at least four words. The first three, joined by single spaces, form the key and the
// last word is the value, so middle words are dropped. A later line for the same key replaces an
// earlier one.
TEST_F(ReaderTest, RecordConfigKeysOnThreeWordsAndTakesTheLastWord) {
  const Case cases[] = {
      {"four words", "* soft nofile 1024\n", {{"* soft nofile", "1024"}}},
      {"three words are no setting", "* soft nofile\n", {}},
      {"five words keep the last", "@admin hard nproc extra 200\n", {{"@admin hard nproc", "200"}}},
      {"tabs and runs of spaces", "*\thard\t core    0\n", {{"* hard core", "0"}}},
      {"comments", "# * soft core 0\n\n", {}},
      {"later line wins", "* soft core 0\n* soft core 5\n", {{"* soft core", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRead r = GetRecordConfig(Put(c.file), log());
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.values, c.want);
  }
}

TEST_F(ReaderTest, RecordConfigOfAMissingFileIsAnError) {
  // A missing file gives a stat error that carries the system's message, and no values.
  ConfigRead r = GetRecordConfig(fx.Path("/etc/security/limits.conf"), log());
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(r.status.error().text(), StartsWith("stat "));
  EXPECT_THAT(r.status.error().text(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(r.values.empty());
}

TEST_F(ReaderTest, IniConfigReadsTheManagerSection) {
  // Only the case-sensitive [Manager] section is read. Lines starting with # or ; are comments,
  // and "=" or ":" separates key from value with white space around it trimmed.
  const Case cases[] = {
      {"manager keys, both separators, other sections left out",
       "[Manager]\n#LogLevel=info\n;x=1\nDefaultTimeoutStartSec=90s\nCPUAffinity : 1 2\n"
       "[Other]\nX=1\n",
       {{"DefaultTimeoutStartSec", "90s"}, {"CPUAffinity", "1 2"}}},
      {"no manager section", "[Journal]\nStorage=auto\n", {}},
      {"names are case-sensitive", "[manager]\nA=1\n", {}},
      {"a long comment does not split",
       "[Manager]\n#" + std::string(400, 'x') + "=y\nA=1\n",
       {{"A", "1"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRead r = GetIniConfig(Put(c.file), log());
    EXPECT_TRUE(r.status.ok()) << r.status.error().text();
    EXPECT_EQ(r.values, c.want);
  }
  // Unlike the record reader, a missing file here is not an error.
  ConfigRead missing = GetIniConfig(fx.Path("/etc/none.conf"), log());
  EXPECT_TRUE(missing.status.ok());
  EXPECT_TRUE(missing.values.empty());
}

TEST_F(ReaderTest, IniConfigParseErrorIsAnErrorWithAnEmptyMap) {
  // A line that is neither comment, header nor setting fails the whole read, and so does a
  // 300-character value, though a 400-character comment passed above. The error mentions the line
  // and no partial map is returned.
  for (const std::string& file : {std::string("[Manager]\nA=1\nnot a setting\n"),
                                  "[Manager]\nA=" + std::string(300, 'v') + "\n"}) {
    ConfigRead r = GetIniConfig(Put(file), log());
    ASSERT_FALSE(r.status.ok());
    EXPECT_THAT(r.status.error().text(), HasSubstr("line"));
    EXPECT_TRUE(r.values.empty());
  }
}

TEST_F(ReaderTest, EqualConfigSplitsAtEveryEqualSignAndAccumulates) {
  // Every "=" splits the line and the pieces after the first are joined with spaces. A repeated
  // key appends its value after a space. The line is trimmed only at its ends, so "  key = v  "
  // keeps "key " and " v".
  const Case cases[] = {
      {"plain", "anonymous_enable=NO\n", {{"anonymous_enable", "NO"}}},
      {"two equal signs", "a=b=c\n", {{"a", "b c"}}},
      {"repeated keys accumulate",
       "cmds_allowed=PWD\ncmds_allowed=LIST\n",
       {{"cmds_allowed", "PWD LIST"}}},
      {"no equal sign, comments", "listen\n#x=1\n\n", {}},
      {"key kept as written after the line is trimmed", "  key = v  \n", {{"key ", " v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRead r = GetEqualConfig(Put(c.file), log());
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.values, c.want);
  }
  // A missing file is an empty map, not an error.
  ConfigRead missing = GetEqualConfig(fx.Path("/etc/vsftpd/vsftpd.conf"), log());
  EXPECT_TRUE(missing.status.ok());
  EXPECT_TRUE(missing.values.empty());
}

TEST_F(ReaderTest, GrubTakesTheWordsOfTheRunningKernelsLine) {
  // Only the uncommented linux line naming the release from the version file is read. Its
  // name=value words become entries, crashkernel keeping its commas and colons, while bare words
  // such as ro and quiet are dropped.
  auto version = fx.Write("/proc/version",
                          "Linux version 5.14.0-70.el9.x86_64 (mockbuild@host) (gcc) #1 SMP\n");
  const std::string cfg =
      "# linux /vmlinuz-5.14.0-70.el9.x86_64 commented=1\n"
      "menuentry 'x' {\n"
      "\tlinux /vmlinuz-5.14.0-70.el9.x86_64 root=/dev/mapper/rl-root ro "
      "crashkernel=1G-4G:192M,4G-64G:256M rd.lvm.lv=rl/root quiet\n"
      "\tlinux /vmlinuz-4.18.0-1.el8.x86_64 root=/dev/sda1 other=1\n"
      "}\n";
  ConfigRead r = GetGrub(Put(cfg), version, log());
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.values, (ConfigMap{{"vmlinuz", ""},
                                 {"root", "/dev/mapper/rl-root"},
                                 {"crashkernel", "1G-4G:192M,4G-64G:256M"},
                                 {"rd.lvm.lv", "rl/root"}}));

  // The vmlinuz entry with an empty value is always there: with a missing grub file, which is no
  // error, and with a missing version file, which is.
  ConfigRead missing = GetGrub(fx.Path("/boot/none.cfg"), version, log());
  EXPECT_TRUE(missing.status.ok());
  EXPECT_EQ(missing.values, (ConfigMap{{"vmlinuz", ""}}));

  ConfigRead no_version = GetGrub(Put(cfg), fx.Path("/proc/none"), log());
  EXPECT_FALSE(no_version.status.ok());
  EXPECT_EQ(no_version.values, (ConfigMap{{"vmlinuz", ""}}));
}

TEST_F(ReaderTest, CommonConfigAccumulatesRepeatedKeywords) {
  // Lines are trimmed and split on runs of white space. The first word is the keyword and the
  // rest, joined by single spaces, is appended to its value; a keyword alone maps to empty. The
  // map is returned with no status.
  const Case cases[] = {
      {"repeated keyword",
       "AllowUsers alice bob\nAllowUsers carol\n",
       {{"AllowUsers", "alice bob carol"}}},
      {"trimmed, runs of spaces", "   PermitRootLogin    no  \n", {{"PermitRootLogin", "no"}}},
      {"indented comment", "   # Port 22\n", {}},
      {"keyword alone", "UsePAM\n", {{"UsePAM", ""}}},
      {"login.defs tabs", "PASS_MAX_DAYS\t99999\n", {{"PASS_MAX_DAYS", "99999"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetCommonConfig(Put(c.file), log()), c.want);
  }
}

TEST_F(ReaderTest, ProfileReadsOnlyAfterTheLastDoneOrFi) {
  // Only lines after the last done or fi are read, with no done or fi yielding an empty map, which
  // the profile parser instead treats as every line counting. An export prefix stays in the key,
  // and "HISTSIZE = 1000" trims to 1000.
  const Case cases[] = {
      {"no done or fi", "umask 022\nexport A=1\n", {}},
      {"after the last fi",
       "umask 022\nif [ -x x ]; then\n  y\nfi\n# c\numask 027\nexport TMOUT=300\nHISTSIZE = 1000\n",
       {{"umask", "027"}, {"export TMOUT", "300"}, {"HISTSIZE", "1000"}}},
      {"done counts too, later line wins", "for i in x; do\n:\ndone\nA=1\nA=2\n", {{"A", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetProfile(Put(c.file), log()), c.want);
  }
}

TEST_F(ReaderTest, PamRecordsTheLineAfterEachModuleLine) {
  const std::string file =
      "#%PAM-1.0\n"
      "auth        required      pam_env.so\n"
      "auth        sufficient    pam_unix.so try_first_pass nullok\n"
      "\n"
      "password    requisite     pam_pwquality.so retry=3\n"
      "# not a module\n"
      "session     required      pam_limits.so\n";
  // Each module line, keyed by its first three words, maps to the whole next line when that line
  // is also a module line, and to empty otherwise; the header and comments are not keys.
  EXPECT_EQ(GetPam(Put(file), log()),
            (ConfigMap{
                {"auth required pam_env.so", "auth sufficient pam_unix.so try_first_pass nullok"},
                {"auth sufficient pam_unix.so", ""},          // a blank line follows
                {"password requisite pam_pwquality.so", ""},  // a line without "so" follows
                {"session required pam_limits.so", ""},       // the last line
            }));
}

TEST(KernelConfig, RepeatedNamesJoinWithComma) {
  // Both sides of "=" are trimmed, and a repeated name joins its values with ", "; blank lines and
  // lines without "=" are skipped.
  EXPECT_EQ(getKernelConfigByString("kernel.ostype = Linux\nnet.a=1\n\nnet.a = 2\nno equal\n"),
            (ConfigMap{{"kernel.ostype", "Linux"}, {"net.a", "1, 2"}}));
}

TEST_F(ReaderTest, LinesDropCarriageReturnsAndStopAtAnOverlongLine) {
  // Carriage returns are dropped and a last line with no newline is kept.
  EXPECT_EQ(readStringByPath(Put("a\r\nb\nlast"), log()),
            (std::vector<std::string>{"a", "b", "last"}));
  // A 70000-character line stops reading there, keeping only the lines before it. That line and
  // the missing file below account for the two error-level log entries.
  auto cut = readStringByPath(Put("one\n" + std::string(70000, 'x') + "\nthree\n"), log());
  EXPECT_EQ(cut, std::vector<std::string>{"one"});
  EXPECT_TRUE(readStringByPath(fx.Path("/etc/none"), log()).empty());
  auto errors = fx.logs.Entries();
  int error_lines = 0;
  for (const auto& e : errors) error_lines += e.level == log::Level::kError;
  EXPECT_EQ(error_lines, 2);
}

// A host with every catalogue file, as a scan meets it.
void WriteHost(const ConfigFixture& fx) {
  // One setting per catalogue file; system-auth is a link to system-auth-ac, so the scan reads it
  // through the link.
  fx.Write("/etc/security/limits.conf", "* soft nofile 1024\n");
  fx.Write("/etc/systemd/system.conf", "[Manager]\nDefaultTasksMax=80%\n");
  fx.Write("/etc/vsftpd/vsftpd.conf", "anonymous_enable=NO\n");
  fx.Write("/proc/version", "Linux version 5.14.0-1.x86_64 (b@h) #1\n");
  fx.Write("/boot/efi/EFI/torva/grub.cfg/grub.cfg", "\tlinux /vmlinuz-5.14.0-1.x86_64 audit=1\n");
  fx.Write("/etc/ssh/sshd_config", "PermitRootLogin no\n");
  fx.Write("/etc/login.defs", "PASS_MAX_DAYS 90\n");
  fx.Write("/etc/profile", "fi\numask 027\n");
  fx.Write("/etc/pam.d/system-auth-ac", "auth required pam_env.so\n");
  std::filesystem::create_symlink("system-auth-ac", fx.Path("/etc/pam.d/system-auth"));
  fx.Write("/etc/pam.d/password-auth", "auth required pam_deny.so\n");
}

// sysctl -a is the only command run, answered by the fake runner with timeout 30. The JSON groups
// the maps under app, security and kernel in a fixed key order. Converting it back to SystemConfig
// and out again must give the same text.
TEST(ConfigScan, ReadsEveryCatalogueItemAndTheKernel) {
  ConfigFixture fx;
  WriteHost(fx);
  fx.runner->Answer("sysctl -a", testing::FakeRunner::Ok("kernel.ostype = Linux\n"));
  SystemConfig config;
  ErrorCollector errors = ConfigScan(fx.host, config);
  EXPECT_FALSE(errors.HasError()) << errors.Summary();
  EXPECT_EQ(fx.runner->Commands(), std::vector<std::string>{"sysctl -a"});
  EXPECT_EQ(fx.runner->Calls()[0].timeout, 30);

  nlohmann::ordered_json j = config;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({
    "app": {"limits": {"* soft nofile": "1024"}, "systemd": {"DefaultTasksMax": "80%"},
            "vsftp": {"anonymous_enable": "NO"}, "grub": {"audit": "1", "vmlinuz": ""}},
    "security": {"sshd": {"PermitRootLogin": "no"}, "login": {"PASS_MAX_DAYS": "90"},
                 "profile": {"umask": "027"}, "system-auth": {"auth required pam_env.so": ""},
                 "password-auth": {"auth required pam_deny.so": ""}},
    "kernel": {"kernel.ostype": "Linux"}})")
                          .dump());
  SystemConfig back = j;
  EXPECT_EQ(nlohmann::ordered_json(back).dump(), j.dump());
}

// The missing limits file and the failing sysctl give two errors, prefixed "error: " in scan
// order, and Summary joins them with "; ". The missing grub file adds no error, and the other
// sections are still filled.
TEST(ConfigScan, CollectsFailuresAndStillFillsTheRest) {
  ConfigFixture fx;
  WriteHost(fx);
  std::filesystem::remove(fx.Path("/etc/security/limits.conf"));
  std::filesystem::remove(fx.Path("/boot/efi/EFI/torva/grub.cfg/grub.cfg"));
  fx.runner->Answer("sysctl -a", testing::FakeRunner::Exit(1, "", "denied"));
  SystemConfig config;
  ErrorCollector errors = ConfigScan(fx.host, config);
  ASSERT_EQ(errors.Errors.size(), 2u) << errors.Summary();
  EXPECT_THAT(errors.Errors[0], StartsWith("error: stat "));
  EXPECT_EQ(errors.Errors[1], "error: exit status 1");
  EXPECT_EQ(errors.Summary(), errors.Errors[0] + "; " + errors.Errors[1]);
  EXPECT_TRUE(config.KernelConfig.empty());
  EXPECT_EQ(config.AppsConfig.GrubConfig, (ConfigMap{{"vmlinuz", ""}}));
  EXPECT_EQ(config.SecurityConfig.SshdConfig, (ConfigMap{{"PermitRootLogin", "no"}}));
}

TEST(ConfigScan, ReadsTheRealKernelParameters) {
  ConfigFixture fx;
  WriteHost(fx);
  fx.host.runner = utils::NewSystemCommandRunner();
  SystemConfig config;
  ErrorCollector errors = ConfigScan(fx.host, config);
  EXPECT_FALSE(errors.HasError()) << errors.Summary();
  EXPECT_EQ(config.KernelConfig["kernel.ostype"], "Linux");
}

}  // namespace
}  // namespace oska::event::tools
