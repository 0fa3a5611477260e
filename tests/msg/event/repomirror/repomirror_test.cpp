// The mirror handler with a recording runner: what it checks before rsync may start, the script
// it writes, the answer it makes of each way rsync can end, and that nothing of a run stays.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "msg/event/repomirror/mirror_kit.h"
#include "support/recording_files.h"
#include "support/scoped.h"
#include "utils/cmd.h"

namespace oska::event::repomirror {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using ::testing::HasSubstr;
using ::testing::Not;

// A single handler wired to a fake clock, recording file operations and an existing target
// directory. Its launch answer captures the plan, the script's text and mode, and the deadline
// time left at the moment of launch.
struct Unit {
  testing::HandlerKit kit;
  base::FakeClock clock;
  testing::RecordingFiles files;
  testing::TempDir target{"oska-mirror-target"};
  std::shared_ptr<RepoMirror> handler;
  // The script and its mode as the launch found them.
  std::string script_text;
  mode_t script_mode = 0;
  std::vector<utils::LaunchPlan> plans;
  std::optional<std::chrono::steady_clock::duration> limit_left;

  // By default, rsync exits 0 with "listing\n" on stdout and nothing on stderr.
  explicit Unit(utils::LaunchOutcome outcome = Exited(0, "listing\n", "")) {
    // rsync is "installed" on the host root, so no version probe runs.
    testing::WriteFile(kit.HostPath("/usr/bin/rsync"), "");
    kit.runner->AnswerLaunches(
        [this, outcome](const utils::LaunchPlan& plan, const base::ContextPtr& ctx) {
          plans.push_back(plan);
          // Only a two-element argv (bash plus the script path) is treated as a script launch. The
          // script must be read here, during the launch, because the run removes it afterwards.
          if (plan.argv.size() == 2) {
            script_text = testing::ReadFile(plan.argv[1]);
            struct stat st {};
            if (::stat(plan.argv[1].c_str(), &st) == 0) script_mode = st.st_mode & 07777;
          }
          // Time left on the context deadline at launch. The tests compare it with the 60-second
          // timeout the body gives, or with the default when the body has none.
          if (auto d = ctx->Deadline()) limit_left = *d - std::chrono::steady_clock::now();
          return outcome;
        });
    // The fake clock lets RunMirror pass the 5-second pause at once. Recording files let a test
    // make one file operation fail.
    event::HandlerDeps deps = kit.Deps();
    deps.clock = &clock;
    deps.files = &files;
    handler = kit.Make<RepoMirror>(deps);
  }

  static utils::LaunchOutcome Exited(int status, std::string out, std::string err) {
    utils::LaunchOutcome o;
    o.exited = true;
    // A normal exit is reported with the status in the second byte. For example, 23 becomes 23 <<
    // 8 = 5888, which WEXITSTATUS decodes back to 23.
    o.wait_status = status << 8;  // as waitpid reports a normal exit
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
  }

  MirrorRun Run(const nlohmann::json& body) { return RunMirror(*handler, clock, body.dump()); }
  MirrorRun Run(const std::string& body) { return RunMirror(*handler, clock, body); }
};

TEST(RepoMirrorTest, WritesTheScriptAndAnswersRsyncsOutput) {
  Unit u;
  // MirrorBody gives timeout 60 and bandwidth 4096, which the script text and the deadline checks
  // below reflect.
  nlohmann::json body = MirrorBody(u.target.path().string(), "s3cret");
  bool password_ok = false;
  // at_pause runs while the handler sleeps in its pause. That is the only window in which the
  // password file exists.
  MirrorRun run = RunMirror(*u.handler, u.clock, body.dump(), [&] {
    // At the pause the password waits in a root-only file in a root-only directory.
    struct stat file {
    }, dir{};
    const fs::path pw = u.kit.AgentPath("etc/reporsyncsec");
    // The file must be mode exactly 0400, and its directory must have no group or other bits. The
    // file holds the decoded password, while the body carried it in base64.
    password_ok = ::stat(pw.c_str(), &file) == 0 && (file.st_mode & 07777) == 0400 &&
                  ::stat(pw.parent_path().c_str(), &dir) == 0 && (dir.st_mode & 077) == 0 &&
                  testing::ReadFile(pw) == "s3cret";
  });
  EXPECT_TRUE(run.paused);
  EXPECT_TRUE(password_ok);
  EXPECT_EQ(run.answer.result.Code, 0);
  EXPECT_EQ(run.answer.result.Content, "");
  EXPECT_EQ(run.answer.result.Type, REPOMIRROR);
  EXPECT_EQ(run.answer.result.UUID, "agent-uuid-1");
  EXPECT_EQ(run.data["returncode"], 0);
  EXPECT_EQ(run.data["stdout"], "listing\n");
  EXPECT_EQ(run.data["stderr"], "");
  EXPECT_TRUE(run.data["runtime"].is_number_integer());

  ASSERT_EQ(u.plans.size(), 1u);
  EXPECT_EQ(u.plans[0].program, "/bin/bash");
  // The script lives in the agent's tmp directory and is named rsync_ followed by hex digits.
  EXPECT_EQ(fs::path(u.plans[0].argv[1]).parent_path(), u.kit.AgentPath("tmp"));
  EXPECT_THAT(fs::path(u.plans[0].argv[1]).filename().string(),
              ::testing::MatchesRegex("rsync_[0-9a-f]+\\.sh"));
  EXPECT_EQ(u.script_mode, 0700u);
  // Options come first, then the password file as one quoted word, then "--" to end the options,
  // then the source and the target, each single-quoted.
  EXPECT_EQ(u.script_text,
            fmt::format("rsync -avz --delete --bwlimit=4096 '--password-file={}' -- "
                        "'mirror@127.0.0.1::repo' '{}'\n",
                        u.kit.AgentPath("etc/reporsyncsec").string(), u.target.path().string()));
  // The password travels only through the file, never through the script text.
  EXPECT_THAT(u.script_text, Not(HasSubstr("s3cret")));
  ASSERT_TRUE(u.limit_left.has_value());
  // At launch, less than 5 seconds of the 60-second limit may have been used.
  EXPECT_GT(*u.limit_left, 55s);
  EXPECT_LE(*u.limit_left, 60s);

  // Nothing of the run stays, and the password reached no log line.
  EXPECT_FALSE(fs::exists(u.kit.AgentPath("etc/reporsyncsec")));
  EXPECT_TRUE(u.kit.Leftovers().empty());
  for (const auto& e : u.kit.logs.Entries()) {
    EXPECT_THAT(e.message, Not(HasSubstr("s3cret")));
    // Neither the plain form nor the base64 form of the password may appear in any log message.
    EXPECT_THAT(e.message, Not(HasSubstr(base::Base64Encode("s3cret"))));
  }
}

TEST(RepoMirrorTest, AbsentFieldsTakeTheirDefaults) {
  Unit u;
  // There is no messageId, rsyncUser, timeout or bandwidth. The expected script shows the defaults
  // --bwlimit=2048 and user root, and the deadline check shows a 60-second default limit.
  nlohmann::json body = {{"webVip", "mirror.example"},
                         {"rsyncModule", "os/el8"},
                         {"directoryPath", u.target.path().string()},
                         {"password", base::Base64Encode("p")}};
  MirrorRun run = u.Run(body);
  EXPECT_EQ(run.answer.result.Code, 0);
  EXPECT_THAT(u.script_text, HasSubstr("--bwlimit=2048 "));
  EXPECT_THAT(u.script_text, HasSubstr(" 'root@mirror.example::os/el8' "));
  ASSERT_TRUE(u.limit_left.has_value());
  EXPECT_GT(*u.limit_left, 55s);
  EXPECT_LE(*u.limit_left, 60s);
}

// Exit 23 passes through as both code and returncode. Exit 127 becomes code 20127 but keeps
// returncode 127. A kill gives -1 for both. A start error gives 20001 for both, with the error
// text as content.
TEST(RepoMirrorTest, HowRsyncEndedBecomesTheCode) {
  utils::LaunchOutcome killed;
  killed.exited = true;
  // A raw signal number as the wait status is how waitpid reports death by that signal, here
  // SIGKILL.
  killed.wait_status = SIGKILL;  // as waitpid reports a kill
  killed.killed = true;
  killed.err = "partial";
  utils::LaunchOutcome not_started;
  not_started.start_error = base::Error("fork/exec /bin/bash: no such file or directory");
  struct Case {
    const char* name;
    utils::LaunchOutcome outcome;
    std::int64_t code;
    std::string content;
    std::int64_t returncode;
  };
  const std::vector<Case> cases = {
      {"partial transfer", Unit::Exited(23, "", "some files vanished\n"), 23,
       "some files vanished\n", 23},
      {"command not found", Unit::Exited(127, "", "rsync: command not found\n"), 20127,
       "rsync: command not found\n", 127},
      {"killed at the limit", killed, -1, "partial", -1},
      {"never started", not_started, 20001, "fork/exec /bin/bash: no such file or directory",
       20001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit u(c.outcome);
    MirrorRun run = u.Run(MirrorBody(u.target.path().string(), "p"));
    EXPECT_EQ(run.answer.result.Code, c.code);
    EXPECT_EQ(run.answer.result.Content, c.content);
    EXPECT_EQ(run.data["returncode"], c.returncode);
    EXPECT_TRUE(run.data.contains("runtime"));
    // Failures too must remove the password file and leave nothing behind.
    EXPECT_FALSE(fs::exists(u.kit.AgentPath("etc/reporsyncsec")));
    EXPECT_TRUE(u.kit.Leftovers().empty());
  }
}

// Every refusal answers before the pause: rsync never starts and no password is written.
TEST(RepoMirrorTest, RefusesBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::int64_t code;
    std::string content;
  };
  const std::string missing = "/nonexistent/oska-mirror-target";
  // Each refusal is code 20001 except a missing target, which is 20003. Users that begin with "-"
  // or contain "@", and hosts with a port or a leading "-", are refused before any launch.
  const std::vector<Case> cases = {
      {"target missing", [&](nlohmann::json& b) { b["directoryPath"] = missing; }, 20003,
       "目录 " + missing + " 不存在"},
      {"password not base64", [](nlohmann::json& b) { b["password"] = "***"; }, 20001,
       "密码解析失败"},
      {"user as an option", [](nlohmann::json& b) { b["rsyncUser"] = "-e sh -c id"; }, 20001,
       "rsync用户名不合法"},
      {"user with a host", [](nlohmann::json& b) { b["rsyncUser"] = "a@evil"; }, 20001,
       "rsync用户名不合法"},
      {"host with a port", [](nlohmann::json& b) { b["webVip"] = "127.0.0.1:873"; }, 20001,
       "rsync服务器地址不合法"},
      {"host as an option", [](nlohmann::json& b) { b["webVip"] = "-x"; }, 20001,
       "rsync服务器地址不合法"},
      {"empty host", [](nlohmann::json& b) { b["webVip"] = ""; }, 20001, "rsync服务器地址不合法"},
      {"empty module", [](nlohmann::json& b) { b["rsyncModule"] = ""; }, 20001,
       "rsync模块名不合法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit u;
    nlohmann::json body = MirrorBody(u.target.path().string(), "p");
    c.edit(body);
    MirrorRun run = u.Run(body);
    EXPECT_FALSE(run.paused);
    EXPECT_EQ(run.answer.result.Code, c.code);
    EXPECT_EQ(run.answer.result.Content, c.content);
    // A refusal's data carries returncode 20001 and a stderr string but no stdout key, unlike the
    // shape of a run's data.
    EXPECT_EQ(run.data["returncode"], 20001);
    EXPECT_TRUE(run.data["stderr"].is_string());
    EXPECT_FALSE(run.data.contains("stdout"));
    EXPECT_TRUE(u.plans.empty());
    EXPECT_FALSE(fs::exists(u.kit.AgentPath("etc/reporsyncsec")));
  }
  // The missing target's stderr carries the underlying stat error text, not the message shown to
  // the user.
  Unit u;
  nlohmann::json body = MirrorBody(missing, "p");
  MirrorRun run = u.Run(body);
  EXPECT_EQ(run.data["stderr"], "stat " + missing + ": no such file or directory");
}

// With no rsync file on the host root, "rsync --version" is the only command run. Exit 127 refuses
// with 20003 and "exit status 127" in stderr, while a successful probe lets the mirror go on to
// code 0.
TEST(RepoMirrorTest, WithoutRsyncOnTheHostTheVersionProbeDecides) {
  for (bool probe_ok : {false, true}) {
    SCOPED_TRACE(probe_ok);
    Unit u;
    fs::remove(u.kit.HostPath("/usr/bin/rsync"));
    u.kit.runner->Answer("rsync --version",
                         probe_ok ? FakeRunner::Ok("rsync  version 3.2.7") : FakeRunner::Exit(127));
    MirrorRun run = u.Run(MirrorBody(u.target.path().string(), "p"));
    EXPECT_THAT(u.kit.runner->Commands(), ::testing::ElementsAre("rsync --version"));
    if (probe_ok) {
      EXPECT_EQ(run.answer.result.Code, 0);
      continue;
    }
    EXPECT_EQ(run.answer.result.Code, 20003);
    EXPECT_EQ(run.answer.result.Content, "未检测到rsync，请先安装rsync工具");
    EXPECT_EQ(run.data["stderr"], "exit status 127");
    EXPECT_TRUE(u.plans.empty());
  }
}

TEST(RepoMirrorTest, ABodyThatIsNotJsonAnswersAnEmptyObject) {
  Unit u;
  // The parser stops inside the password: its error names what it read last.
  const std::string body = R"({"timeout": 5, "password":"c2VjcmV0\q"})";
  MirrorRun run = u.Run(body);
  EXPECT_EQ(run.answer.result.Code, 20001);
  EXPECT_THAT(run.answer.result.Content, ::testing::StartsWith("解析JSON出错:"));
  // A parse failure answers a bare empty object, not the refusal shape with returncode and stderr.
  EXPECT_EQ(run.data, nlohmann::json::object());
  EXPECT_TRUE(u.plans.empty());
  auto errors = u.kit.logs.WithPrefix("解析JSON出错:");
  ASSERT_EQ(errors.size(), 1u);
  // Exactly one log entry starts with the parse error prefix, and it must not echo the password's
  // base64 text.
  EXPECT_THAT(errors[0].message, Not(HasSubstr("c2VjcmV0")));
}

TEST(RepoMirrorTest, ALeftOverPasswordFileOrLooseDirectoryIsDealtWith) {
  Unit u;
  // A crashed run left its password file; the directory was made world-readable.
  testing::WriteFile(u.kit.AgentPath("etc/reporsyncsec"), "old");
  ::chmod(u.kit.AgentPath("etc").c_str(), 0755);
  std::string seen;
  MirrorRun run = RunMirror(*u.handler, u.clock, MirrorBody(u.target.path().string(), "new").dump(),
                            [&] { seen = testing::ReadFile(u.kit.AgentPath("etc/reporsyncsec")); });
  EXPECT_EQ(run.answer.result.Code, 0);
  // At the pause the file holds the new password, so the stale one was replaced. After the run the
  // directory is tightened back to 0700.
  EXPECT_EQ(seen, "new");
  struct stat st {};
  ASSERT_EQ(::stat(u.kit.AgentPath("etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(u.kit.AgentPath("etc/reporsyncsec")));
}

// The password file cannot be put in place (a stale one cannot be removed, or the new one cannot
// be written): the run stops there, before rsync, and no password is left behind.
TEST(RepoMirrorTest, APasswordFileThatCannotBeWrittenStopsTheRunBeforeRsync) {
  // These are the RecordingFiles operation names to fail on the password path. The expected stderr
  // is built as "<op> <path>: input/output error".
  for (const char* op : {"Remove", "WriteNewFile"}) {
    SCOPED_TRACE(op);
    Unit u;
    const fs::path pw = u.kit.AgentPath("etc/reporsyncsec");
    u.files.Fail(op, pw.string());
    MirrorRun run = u.Run(MirrorBody(u.target.path().string(), "s3cret"));
    EXPECT_FALSE(run.paused);
    EXPECT_EQ(run.answer.result.Code, 20001);
    EXPECT_EQ(run.answer.result.Content, "写入密码文件失败");
    EXPECT_EQ(run.data["returncode"], 20001);
    EXPECT_EQ(run.data["stderr"], fmt::format("{} {}: input/output error", op, pw.string()));
    EXPECT_TRUE(u.plans.empty());
    EXPECT_FALSE(fs::exists(pw));
  }
}

TEST(RepoMirrorTest, CheckExeUser) {
  // root resolves to uid and gid 0. An unknown name and a 257-character name each give their own
  // error text.
  auto root = checkExeUser("root");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(checkExeUser("no-such-user-oska").error().text(), "用户名不存在");
  EXPECT_EQ(checkExeUser(std::string(257, 'a')).error().text(), "用户名过长");
}

TEST(RepoMirrorTest, PlainValues) {
  // Letters, digits, "_", "." and "-" are accepted. Empty names, a leading "-" or ".", and any
  // space, "@", ":" or quote are refused.
  for (const char* ok : {"root", "mirror_1", "a.b-c"}) EXPECT_TRUE(PlainRsyncUser(ok)) << ok;
  for (const char* bad : {"", "-e", ".x", "a b", "a@b", "a:b", "a'b"}) {
    EXPECT_FALSE(PlainRsyncUser(bad)) << bad;
  }
  // Host names and bracketed IPv6 literals are accepted. A port, an unclosed bracket, non-address
  // text in brackets, "/" or "@" is refused.
  for (const char* ok : {"127.0.0.1", "repo.example.com", "[::1]", "[fe80::1]"}) {
    EXPECT_TRUE(PlainRsyncHost(ok)) << ok;
  }
  for (const char* bad : {"", "-h", "a:873", "a b", "[::1", "[x]", "a/b", "a@b"}) {
    EXPECT_FALSE(PlainRsyncHost(bad)) << bad;
  }
  EXPECT_FALSE(PlainRsyncModule(""));
  // A 1025-character module is refused, just as an empty one is.
  EXPECT_FALSE(PlainRsyncModule(std::string(1025, 'm')));
}

// A module name is the server's to choose: whatever it holds stays inside the one quoted word
// after "--" and runs no other command.
TEST(RepoMirrorTest, AModuleNameOfAnyCharactersIsOneQuotedWordAfterTheOptions) {
  for (const std::string module :
       {"my repo", "repo;touch x", "repo$(touch x)", "repo --rsh=sh", "-r", "it's", "/abs"}) {
    SCOPED_TRACE(module);
    Unit u;
    nlohmann::json body = MirrorBody(u.target.path().string(), "p");
    body["rsyncModule"] = module;
    MirrorRun run = u.Run(body);
    EXPECT_EQ(run.answer.result.Code, 0);
    EXPECT_EQ(
        u.script_text,
        fmt::format("rsync -avz --delete --bwlimit=4096 '--password-file={}' -- {} '{}'\n",
                    u.kit.AgentPath("etc/reporsyncsec").string(),
                    utils::ShellQuote("mirror@127.0.0.1::" + module), u.target.path().string()));
  }
}

}  // namespace
}  // namespace oska::event::repomirror
