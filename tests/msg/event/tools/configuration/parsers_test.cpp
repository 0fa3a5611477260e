/*
 * Tests the parsers that rewrite a file's lines from a settings map, and the Render text form they
 * give values. Each table case splits a file into lines as ReadLines would and runs one parser
 * with settings parsed from JSON. It then compares the joined output and checks that the settings
 * map came back unchanged. Further tests cover inputs a parser refuses, and the grub parser's call
 * to uname for the running kernel release through the fixture's fake runner.
 */
#include "msg/event/tools/configuration/parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "fixture.h"
#include "msg/event/tools/configuration/text.h"

namespace oska::event::tools {
namespace {

using testing::ConfigFixture;
using ::testing::HasSubstr;

// One entry per top-level key, holding its JSON value, so numbers and booleans stay typed for
// Render.
Settings S(const char* json) {
  Settings out;
  const nlohmann::json parsed = nlohmann::json::parse(json);
  for (const auto& [k, v] : parsed.items()) out[k] = v;
  return out;
}

// "a\nb" as ReadLines gives it: {"a\n", "b"}.
Lines L(std::string_view text) {
  Lines lines;
  size_t start = 0;
  // Each line keeps its newline, and the piece after the last newline is always added. So text
  // ending in a newline yields a trailing empty line, and empty text yields one empty line.
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    // For "a\nb" the first pass takes "a\n" (positions 0 to 1) and moves start to 2; the next find
    // fails and "b" is added.
    lines.emplace_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
}

// Concatenated with no separator, since every line but the last carries its own newline.
std::string Joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

struct Case {
  std::string name;
  std::string file;
  const char* settings;
  std::string want;
};

// One fixture serves all cases. settings is copied before the call, so the check afterwards shows
// the parser neither consumed nor changed the map it was given.
void RunTable(ParserFunc parser, const std::vector<Case>& cases) {
  ConfigFixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = S(c.settings);
    const Settings before = settings;
    auto out = parser(L(c.file), settings, fx.host);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(Joined(*out), c.want);
    EXPECT_EQ(settings, before);
  }
}

// Integers below a million print plainly, while 1000000 and larger become exponent form, as does
// 0.00001. null prints as <nil>, arrays are bracketed with spaces, and objects print as map[...]
// with keys sorted, b after a.
TEST(Render, DefaultTextForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x y")", "x y"},
      {"true", "true"},
      {"65535", "65535"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"0.5", "0.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-3", "-3"},
      {"1234567", "1.234567e+06"},
      {"null", "<nil>"},
      {"[1,\"a\"]", "[1 a]"},
      {R"({"b":1,"a":2})", "map[a:2 b:1]"},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(text::Render(nlohmann::json::parse(json)), want) << json;
  }
}

TEST(LimitsParser, ReplacesAppendsAndRemoves) {
  // The key is the first three words. Every matching line is rewritten as key and value with
  // single spaces, dropping trailing words. An empty value leaves an empty line in its place. A
  // new key is appended, after a newline is added to a last line that had none, and 1000000
  // renders as 1e+06.
  RunTable(&limitsParser,
           {
               {"replace, words after the value dropped", "* soft nofile 1024 # old\n",
                R"({"* soft nofile": "4096"})", "* soft nofile 4096\n"},
               {"empty text removes the line", "#c\n* soft core 0\n", R"({"* soft core": ""})",
                "#c\n\n"},
               {"tabs, and every line of the key", "*\tsoft\tnproc\t10\n* soft nproc 20\n",
                R"({"* soft nproc": 4096})", "* soft nproc 4096\n* soft nproc 4096\n"},
               {"new key after a last line without line end", "* soft core 0",
                R"({"@admin hard nproc": 1000000})", "* soft core 0\n@admin hard nproc 1e+06\n"},
           });
}

// A key absent from the file must have three words; the two-word key fails with itself named in
// the error, even next to a valid key.
TEST(LimitsParser, NewKeyOfTwoWordsFails) {
  ConfigFixture fx;
  auto out =
      limitsParser(L("* soft core 0\n"), S(R"({"soft core": "1", "* hard core": "0"})"), fx.host);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "invalid config format: soft core");
}

TEST(SystemIniParser, ReplacesInManagerAndAddsBeforeTheNextSection) {
  // Only lines inside [Manager] are replaced, and commented defaults stay. A key not found there
  // is inserted at the end of the section, before the next header. When Manager is the last
  // section, its unterminated last line first gets a newline. With no Manager section, the new
  // line goes at the end of the file.
  RunTable(&systemIniParser,
           {
               {"commented default kept, new line before the next header",
                "[Manager]\n#DefaultTasksMax=15%\nLogLevel=info\n[Install]\nLogLevel=x\n",
                R"({"DefaultTasksMax": "80%", "LogLevel": "debug"})",
                "[Manager]\n#DefaultTasksMax=15%\nLogLevel=debug\nDefaultTasksMax=80%\n"
                "[Install]\nLogLevel=x\n"},
               {"manager is the last section", "[Manager]\n#DumpCore=yes", R"({"DumpCore": "no"})",
                "[Manager]\n#DumpCore=yes\nDumpCore=no\n"},
               {"no manager section", "[Journal]\nA=1\n", R"({"A": 2})", "[Journal]\nA=1\nA=2\n"},
           });
}

TEST(CommonParser, SpreadsWordsOverTheKeywordsLines) {
  // Each existing keyword line takes as many of the new words as it held before, in order. Words
  // left over go on new keyword lines, and lines met after the words run out keep their old
  // values. Commented lines are untouched. A new four-word key is written as the first three
  // joined by ";" and then the fourth on its own line.
  RunTable(
      &commonParser,
      {
          {"three words on a line of two values", "AllowUsers a b\n", R"({"AllowUsers": "x y z"})",
           "AllowUsers x y\nAllowUsers z\n"},
          {"exactly two words", "AllowUsers a b\nPort 22\n", R"({"AllowUsers": "x y"})",
           "AllowUsers x y\nPort 22\n"},
          {"used up on the first line, later lines left", "AllowUsers a b\nAllowUsers c\n",
           R"({"AllowUsers": "x y"})", "AllowUsers x y\nAllowUsers c\n"},
          {"words carried to the next line", "AllowUsers a\nAllowUsers b\n",
           R"({"AllowUsers": "x y"})", "AllowUsers x\nAllowUsers y\n"},
          {"one word, tabs", "PermitRootLogin\tyes\n#PermitRootLogin no\n",
           R"({"PermitRootLogin": false})", "PermitRootLogin false\n#PermitRootLogin no\n"},
          {"new key of one word", "PASS_MAX_DAYS 99999\n", R"({"PASS_MIN_LEN": 8})",
           "PASS_MAX_DAYS 99999\nPASS_MIN_LEN 8\n"},
          {"new key of four words", "", R"({"Ciphers": "a b c d"})", "Ciphers a;b;c\nCiphers d\n"},
      });
}

TEST(EqualParser, NormalisesWhiteSpaceOfReplacedValues) {
  // A commented key is not present, so its setting is appended at the end. A replaced value has
  // its runs of spaces and tabs collapsed to one space.
  RunTable(&equalParser, {
                             {"replace", "anonymous_enable=YES\n#local_enable=NO\n",
                              R"({"anonymous_enable": "NO", "local_enable": "YES"})",
                              "anonymous_enable=NO\n#local_enable=NO\nlocal_enable=YES\n"},
                             {"white space of a replaced value", "ftpd_banner=hi\n",
                              R"({"ftpd_banner": "Hello \t  there"})", "ftpd_banner=Hello there\n"},
                         });
}

TEST(ProfileParser, WritesAfterTheLastDoneOrFi) {
  // Only lines after the last done or fi can be replaced, so a key set before it is appended; with
  // neither, every line counts. A replaced line keeps its kind of separator, "=" or white space
  // shown as one space, while new keys are written with "=".
  RunTable(
      &profileParser,
      {
          {"set only before the last fi: appended", "umask 022\nfi\n", R"({"umask": "027"})",
           "umask 022\nfi\numask 027\n"},
          {"replaced after it, new keys with =", "fi\nexport TMOUT=300\numask\t022\n# umask 000\n",
           R"({"export TMOUT": 600, "umask": "077", "HISTSIZE": 100})",
           "fi\nexport TMOUT=600\numask 077\n# umask 000\nHISTSIZE=100\n"},
          {"no fi at all: every line counts", "TMOUT=1\n", R"({"TMOUT": "900"})", "TMOUT=900\n"},
      });
}

TEST(ProfileParser, RefusesWhatAShellWouldRun) {
  ConfigFixture fx;
  // Each setting here has a value or key that could run shell code or break into more words: a
  // separator, a substitution, a pipe, a background sign, a newline, a space, a redirection, a
  // quote, a semicolon in a key or a three-word key. Each must fail with "invalid profile".
  const char* refused[] = {
      R"j({"TMOUT": "1;reboot"})j", R"j({"TMOUT": "$(id)"})j",  R"j({"TMOUT": "`id`"})j",
      R"j({"TMOUT": "1|x"})j",      R"j({"TMOUT": "1&"})j",     R"j({"TMOUT": "1\nid"})j",
      R"j({"TMOUT": "1 2"})j",      R"j({"TMOUT": ">/x"})j",    R"j({"TMOUT": "'"})j",
      R"j({"A;id": "1"})j",         R"j({"export A B": "1"})j",
  };
  for (const char* settings : refused) {
    auto out = profileParser(L("fi\nTMOUT=300\n"), S(settings), fx.host);
    ASSERT_FALSE(out.ok()) << settings;
    EXPECT_THAT(out.error().text(), HasSubstr("invalid profile")) << settings;
  }
  // A readonly prefix and a path with slashes and colons pass; the new keys come out with PATH
  // first, then readonly TMOUT.
  auto ok =
      profileParser(L("fi\n"), S(R"({"readonly TMOUT": 600, "PATH": "/usr/bin:/bin"})"), fx.host);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Joined(*ok), "fi\nPATH=/usr/bin:/bin\nreadonly TMOUT=600\n");
}

TEST(PamParser, InsertsTheFollowerOnce) {
  const std::string stack =
      "auth        required      pam_env.so\n"
      "auth\tsufficient\tpam_unix.so try_first_pass\n"
      "auth        required      pam_deny.so";
  // Each key names a module line by its first three words, whatever white space the file uses, and
  // its value is inserted as the next line. The second case shows nothing is added when that next
  // line already matches. A key for a module absent from the file is ignored.
  const char* request = R"({
      "auth required pam_env.so": "auth required pam_faillock.so preauth",
      "auth sufficient pam_unix.so": "auth [default=die] pam_faillock.so authfail",
      "auth required pam_deny.so": "auth required pam_tail.so",
      "session required pam_none.so": "ignored"})";
  const std::string once =
      "auth        required      pam_env.so\n"
      "auth required pam_faillock.so preauth\n"
      "auth\tsufficient\tpam_unix.so try_first_pass\n"
      "auth [default=die] pam_faillock.so authfail\n"
      "auth        required      pam_deny.so\n"
      "auth required pam_tail.so\n";
  RunTable(&pamParser, {
                           {"inserted after each module line", stack, request, once},
                           {"already there: unchanged", once, request, once},
                       });
}

TEST(GrubParser, ComparesParameterNamesExactly) {
  ConfigFixture fx;
  // The fake launcher answers uname -r with the running release. Only uncommented linux lines for
  // that release are edited.
  fx.runner->AnswerLaunches([](const utils::LaunchPlan&, const base::ContextPtr&) {
    utils::LaunchOutcome o;
    o.exited = true;
    o.out = "5.14.0-70.el9.x86_64\n";
    return o;
  });
  const std::string cfg =
      "# linux /vmlinuz-5.14.0-70.el9.x86_64 root=x\n"
      "  linux /vmlinuz-5.14.0-70.el9.x86_64 root=/dev/sda ro audit_backlog_limit=8192 "
      "rd.lvm.lv=rl/root quiet\n"
      "\tlinux /vmlinuz-4.18.0 root=/dev/sda\n";
  // Names match whole: audit leaves audit_backlog_limit alone, lv leaves rd.lvm.lv alone, and
  // vmlinuz with an empty value adds nothing. root is replaced, the bare quiet flag becomes
  // quiet=1 and new names are appended. The edited line's leading white space becomes a tab.
  auto out = grubParser(
      L(cfg), S(R"({"audit": 1, "lv": "x", "root": "/dev/sdb", "vmlinuz": "", "quiet": "1"})"),
      fx.host);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(Joined(*out),
            "# linux /vmlinuz-5.14.0-70.el9.x86_64 root=x\n"
            "\tlinux /vmlinuz-5.14.0-70.el9.x86_64 root=/dev/sdb ro audit_backlog_limit=8192 "
            "rd.lvm.lv=rl/root quiet=1 audit=1 lv=x\n"
            "\tlinux /vmlinuz-4.18.0 root=/dev/sda\n");
  // Exactly one launch, of /usr/bin/uname with argv uname -r.
  ASSERT_EQ(fx.runner->Launches().size(), 1u);
  EXPECT_EQ(fx.runner->Launches()[0].program, "/usr/bin/uname");
  EXPECT_EQ(fx.runner->Launches()[0].argv, (std::vector<std::string>{"uname", "-r"}));

  // With no line for the running release, the file comes back unchanged instead of failing.
  auto none =
      grubParser(L("\tlinux /vmlinuz-4.18.0 root=/dev/sda\n"), S(R"({"audit": 1})"), fx.host);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Joined(*none), "\tlinux /vmlinuz-4.18.0 root=/dev/sda\n");

  // A parameter name containing a space fails.
  auto bad = grubParser(L(cfg), S(R"({"a b": 1})"), fx.host);
  EXPECT_FALSE(bad.ok());
}

TEST(GrubParser, FailsWithoutTheKernelRelease) {
  ConfigFixture fx;
  fx.runner->AnswerLaunches([](const utils::LaunchPlan&, const base::ContextPtr&) {
    utils::LaunchOutcome o;
    o.exited = true;
    // A wait status of 1 << 8 encodes exit code 1, so the error reports exit status 1 after the
    // grub prefix.
    o.wait_status = 1 << 8;
    return o;
  });
  auto out = grubParser(L("x\n"), S(R"({"audit": 1})"), fx.host);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "grub failed to get kernel version: exit status 1");
}

}  // namespace
}  // namespace oska::event::tools
