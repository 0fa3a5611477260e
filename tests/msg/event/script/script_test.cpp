/*
 * Runs the script handler end to end. Each case sends a JSON body, usually holding a base64 script
 * and a timeout, and can add parameters, a user, a working directory and environment variables.
 * The answer is decoded into the Result and its ExecResult data. Refused requests must answer
 * their code and text and leave nothing in the agent's tmp directory. Accepted ones are checked
 * for plain-word parameters, identity, environment, exit codes, signals, the time limit and the
 * mode of the script directory. ScriptUserTest adds a user and a group made for each test, so it
 * needs root.
 */
#include "msg/event/script/script.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "msg/event/event.h"
#include "support/handler_kit.h"
#include "support/scoped.h"
#include "utils/cmd.h"

namespace oska::event::script {
namespace {

using nlohmann::json;

// A script's answer: the Result and its ExecResult data.
struct Answer {
  types::Result result;
  types::ExecResult data;
};

// Runs the task through the shared runner, then decodes Data a second time as an ExecResult. If
// decoding fails, the test fails and `data` keeps its defaults, so later checks compare against
// empty values.
Answer RunScript(IEventHandler& handler, const std::string& body,
                 const std::string& msg_id = "msg-1") {
  testing::TaskAnswer task = testing::RunTask(handler, body, msg_id);
  Answer a{task.result, {}};
  auto data = types::UnmarshalExecResult(task.result.Data.dump());
  if (!data.ok()) {
    ADD_FAILURE() << "data is not an ExecResult: " << task.result.Data.dump();
    return a;
  }
  a.data = *data;
  return a;
}

std::string B64(const std::string& s) { return base::Base64Encode(s); }

// Repeat("é", 1000) has 1000 characters but 2000 bytes in UTF-8, which tells a limit counted in
// characters from one counted in bytes.
std::string Repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Each test gets a new kit and a handler built from the system dependencies; Root() is the agent's
// install root.
class ScriptTest : public ::testing::Test {
 protected:
  testing::HandlerKit kit_;
  std::shared_ptr<Script> handler_ = kit_.Make<Script>(kit_.SystemDeps());

  std::filesystem::path Root() const { return kit_.agent_root(); }
  std::filesystem::path Tmp() const { return kit_.AgentPath("tmp"); }
  Answer Run(const json& body) { return RunScript(*handler_, body.dump()); }
};

TEST_F(ScriptTest, RefusedRequestsAnswerTheirTextAndLeaveNoFile) {
  const std::string ok = B64("echo ran\n");
  // A regular file, used below where a directory is required.
  std::filesystem::path file = Root() / "plain-file";
  std::ofstream(file) << "x";
  // Eleven variables, V0 to V10.
  json eleven_env = json::object();
  for (int i = 0; i < 11; ++i) eleven_env["V" + std::to_string(i)] = "x";
  struct Case {
    const char* name;
    std::string body;  // raw text, so that malformed bodies can be sent
    std::int64_t code;
    std::string content;
  };
  // A missing or negative timeout answers the timeout code, not the failure code. The
  // 1001-character parameter uses "é", and the text names 1001, so parameters are counted in
  // characters. A 256-byte user name passes the length check and fails the lookup. The directory
  // is "/" plus 4096 bytes, 4097 in all. A malformed body, a body that is not an object and a
  // non-string script all get the empty-script text.
  const Case cases[] = {
      {"no timeout", json{{"script", ok}}.dump(), kCodeTimeout, "命令执行超时"},
      {"negative timeout", json{{"script", ok}, {"timeout", -5}}.dump(), kCodeTimeout,
       "命令执行超时"},
      {"eleven parameters",
       json{{"script", ok}, {"timeout", 5}, {"param", std::vector<std::string>(11, "p")}}.dump(),
       kCodeFailed, "脚本参数过多"},
      {"a parameter of 1001 characters",
       json{{"script", ok}, {"timeout", 5}, {"param", {"a", Repeat("é", 1001)}}}.dump(),
       kCodeFailed, "脚本参数长度为1001, 超出最大长度"},
      {"user name of 257 bytes",
       json{{"script", ok}, {"timeout", 5}, {"executeUser", Repeat("a", 257)}}.dump(), kCodeFailed,
       "用户名过长"},
      {"user name of 256 bytes passes the length check",
       json{{"script", ok}, {"timeout", 5}, {"executeUser", Repeat("a", 256)}}.dump(), kCodeFailed,
       "用户检查失败,可能因为用户名不存在"},
      {"unknown user",
       json{{"script", ok}, {"timeout", 5}, {"executeUser", "no-such-user-oska"}}.dump(),
       kCodeFailed, "用户检查失败,可能因为用户名不存在"},
      {"user name that is not a plain name",
       json{{"script", ok}, {"timeout", 5}, {"executeUser", "root;id"}}.dump(), kCodeFailed,
       "用户检查失败,可能因为用户名不存在"},
      {"missing working directory",
       json{{"script", ok}, {"timeout", 5}, {"executeDirectory", "/nonexistent/oska"}}.dump(),
       kCodeFailed, "执行目录不存在"},
      {"working directory that is a file",
       json{{"script", ok}, {"timeout", 5}, {"executeDirectory", file.string()}}.dump(),
       kCodeFailed, "执行目录不存在"},
      {"working directory of 4097 bytes",
       json{{"script", ok}, {"timeout", 5}, {"executeDirectory", "/" + Repeat("d", 4096)}}.dump(),
       kCodeFailed, "执行目录过长"},
      {"eleven environment variables",
       json{{"script", ok}, {"timeout", 5}, {"envParams", eleven_env}}.dump(), kCodeFailed,
       "环境参数过多"},
      {"environment name holding '='",
       json{{"script", ok}, {"timeout", 5}, {"envParams", {{"A=B", "x"}}}}.dump(), kCodeFailed,
       "环境参数名无效:A=B"},
      {"invalid base64", json{{"script", "!!!"}, {"timeout", 5}}.dump(), kCodeFailed,
       "base64解码错误:illegal base64 data at input byte 0"},
      {"empty script", json{{"script", ""}, {"timeout", 5}}.dump(), kCodeFailed, "脚本为空"},
      {"malformed body", "{\"script\": ", kCodeFailed, "脚本为空"},
      {"body that is not an object", "[1, 2]", kCodeFailed, "脚本为空"},
      {"script of the wrong kind", json{{"script", 12}, {"timeout", 5}}.dump(), kCodeFailed,
       "脚本为空"},
  };
  // The message key "m-refused" and the configured agent UUID must come back even on refusals, and
  // no case may leave a file in tmp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = RunScript(*handler_, c.body, "m-refused");
    EXPECT_EQ(a.result.Code, c.code);
    EXPECT_EQ(a.result.Content, c.content);
    EXPECT_EQ(a.result.UUID, "agent-uuid-1");
    EXPECT_EQ(a.result.MsgId, "m-refused");
    EXPECT_EQ(a.result.Type, SCRIPT);
    EXPECT_EQ(a.data.Stdout, "");
    EXPECT_TRUE(kit_.Leftovers().empty());
  }
}

// Ten parameters of 1000 characters are accepted. $# prints 10, and the space, the $(...) text,
// the quotes and the option-like word all reach the script unchanged.
TEST_F(ScriptTest, TenParametersOfThousandCharactersRunInOrderAsPlainWords) {
  std::vector<std::string> params(10, Repeat("é", 1000));
  params[0] = "a b";
  params[1] = "$(id)'\"";
  params[2] = "--rcfile=/etc/passwd";
  Answer a = Run({{"script", B64("echo \"$#|$1|$2|$3\"\n")}, {"timeout", 10}, {"param", params}});
  EXPECT_EQ(a.result.Code, kCodeOK) << a.result.Content;
  EXPECT_EQ(a.result.Content, "");
  EXPECT_EQ(a.data.Stdout, "10|a b|$(id)'\"|--rcfile=/etc/passwd\n");
  EXPECT_EQ(a.data.Returncode, 0);
  EXPECT_TRUE(kit_.Leftovers().empty());
}

// With no user the script runs with the agent's own uid. The requested PATH replaces the inherited
// one, while other inherited variables stay.
TEST_F(ScriptTest, EmptyUserRunsAsRootInTheGivenDirectoryWithTheMergedEnvironment) {
  std::filesystem::path work = Root() / "work";
  std::filesystem::create_directory(work);
  ::setenv("OSKA_SCRIPT_TEST_INHERITED", "kept", 1);
  Answer a = Run({{"script", B64("id -u; pwd; echo \"$PATH\"; echo \"$OSKA_SCRIPT_TEST_INHERITED\";"
                                 " echo \"$EXTRA\"\n")},
                  {"timeout", 10},
                  {"executeDirectory", work.string()},
                  {"envParams", {{"PATH", "/oska/bin:/usr/bin:/bin"}, {"EXTRA", "x y"}}}});
  ::unsetenv("OSKA_SCRIPT_TEST_INHERITED");
  EXPECT_EQ(a.result.Code, kCodeOK) << a.result.Content;
  EXPECT_EQ(a.data.Stdout, fmt::format("{}\n{}\n/oska/bin:/usr/bin:/bin\nkept\nx y\n", ::geteuid(),
                                       work.string()));
  // The script directory is the agent's alone: reachable, not listable or writable by others.
  struct stat st {};
  ASSERT_EQ(::stat(Tmp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Content joins the prefix, the exit code, stdout and stderr: "...:3 out\n err\n".
TEST_F(ScriptTest, FailingScriptAnswersExitCodeAndBothOutputs) {
  Answer a = Run({{"script", B64("echo out; echo err >&2; exit 3\n")}, {"timeout", 10}});
  EXPECT_EQ(a.result.Code, kCodeFailed);
  EXPECT_EQ(a.result.Content, "Error waiting for command:3 out\n err\n");
  EXPECT_EQ(a.data.Stdout, "out\n");
  EXPECT_EQ(a.data.Stderr, "err\n");
  EXPECT_EQ(a.data.Returncode, 3);
  EXPECT_TRUE(kit_.Leftovers().empty());
}

// The shell kills itself, so there is no exit code: Returncode is -1, and both outputs are empty,
// which leaves two trailing spaces in Content.
TEST_F(ScriptTest, ScriptEndedBySignalAnswersMinusOne) {
  Answer a = Run({{"script", B64("kill -9 $$\n")}, {"timeout", 10}});
  EXPECT_EQ(a.result.Code, kCodeFailed);
  EXPECT_EQ(a.data.Returncode, -1);
  EXPECT_EQ(a.result.Content, "Error waiting for command:-1  ");
}

// True once `pid` is gone or only a zombie waiting for a reaper; bounded.
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat = oska::testing::ReadFile(fmt::format("/proc/{}/stat", pid));
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The script starts a background sleep, records its pid, prints a line and then sleeps itself. The
// one-second limit must end the task well before 20 seconds. The output printed so far must be
// kept, and Runtime must be at least 900 ms. The background child must also die, which shows that
// the whole process group was killed.
TEST_F(ScriptTest, TimeLimitKillsTheWholeGroupAndKeepsOutputSoFar) {
  std::filesystem::path pid_file = Root() / "child.pid";
  std::string script = fmt::format("sleep 60 & echo $! > {}\necho started\nsleep 60\n",
                                   utils::ShellQuote(pid_file.string()));
  auto begin = std::chrono::steady_clock::now();
  Answer a = Run({{"script", B64(script)}, {"timeout", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(a.result.Code, kCodeTimeout);
  EXPECT_EQ(a.result.Content, "命令执行超时");
  EXPECT_EQ(a.data.Stdout, "started\n");
  EXPECT_EQ(a.data.Returncode, -1);
  EXPECT_GE(a.data.Runtime, 900);
  pid_t child = std::stoi(oska::testing::ReadFile(pid_file));
  EXPECT_TRUE(GoneWithin(child, std::chrono::seconds(10))) << "background child " << child;
  EXPECT_TRUE(kit_.Leftovers().empty());
}

// A tmp directory left at 0777 is set back to 0711. Then tmp is replaced by a link to another
// directory: the run must fail with the prepare code, and nothing may be written into the link's
// target.
TEST_F(ScriptTest, ScriptDirectoryIsTightenedAndNeverFollowedThroughALink) {
  std::filesystem::create_directory(Tmp());
  ::chmod(Tmp().c_str(), 0777);
  Answer a = Run({{"script", B64("true\n")}, {"timeout", 5}});
  EXPECT_EQ(a.result.Code, kCodeOK) << a.result.Content;
  struct stat st {};
  ASSERT_EQ(::stat(Tmp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  std::filesystem::remove(Tmp());
  std::filesystem::path elsewhere = Root() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, Tmp());
  a = Run({{"script", B64("true\n")}, {"timeout", 5}});
  EXPECT_EQ(a.result.Code, kCodePrepare);
  EXPECT_EQ(a.result.Content.rfind("创建临时脚本文件失败:", 0), 0u) << a.result.Content;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A user and a supplementary group made for one test and removed after it.
class ScriptUserTest : public ScriptTest {
 protected:
  // Skips unless run as root. The pid makes the names unique. -M creates no home directory, -N
  // creates no group named after the user, and -G adds the supplementary group. made_ is set only
  // once both commands succeed, and TearDown deletes nothing without it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    suffix_ = std::to_string(::getpid());
    group_ = "oskag" + suffix_;
    user_ = "oskau" + suffix_;
    ASSERT_EQ(std::system(("groupadd " + group_).c_str()), 0);
    ASSERT_EQ(std::system(("useradd -M -N -s /bin/sh -G " + group_ + " " + user_).c_str()), 0);
    made_ = true;
    passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    group* gr = ::getgrnam(group_.c_str());
    ASSERT_NE(gr, nullptr);
    extra_gid_ = gr->gr_gid;
  }
  void TearDown() override {
    if (!made_) return;
    EXPECT_EQ(std::system(("userdel " + user_ + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("groupdel " + group_ + " 2>/dev/null").c_str()), 0);
  }

  std::string suffix_, group_, user_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0, extra_gid_ = 0;
};

// The script prints its uid, gid and sorted groups, the owner and mode of its own file ($0),
// whether it can write a root-owned 0644 file, its open descriptors, and its own path.
TEST_F(ScriptUserTest, RunsWithTheUsersIdentityOnlyAndNoAgentDescriptors) {
  std::filesystem::path root_file = Root() / "root-owned";
  std::ofstream(root_file) << "original";
  ::chmod(root_file.c_str(), 0644);
  // A descriptor the agent holds without close-on-exec must not reach the script.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::string script = fmt::format(
      "id -u; id -g; id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '; echo\n"
      "stat -c '%U %a' \"$0\"\n"
      "if echo changed > {} 2>/dev/null; then echo wrote; else echo denied; fi\n"
      "for f in /proc/$$/fd/*; do printf '%s ' \"${{f##*/}}\"; done; echo\n"
      "echo \"$0\"\n",
      utils::ShellQuote(root_file.string()));
  Answer a = Run({{"script", B64(script)}, {"timeout", 10}, {"executeUser", user_}});
  ::close(leaked);
  ASSERT_EQ(a.result.Code, kCodeOK) << a.result.Content << a.data.Stderr;

  // std::set orders the ids numerically, as sort -n does, and ends each with a space, as the tr
  // pipeline does.
  std::set<gid_t> groups = {gid_, extra_gid_};
  std::string group_line;
  for (gid_t g : groups) group_line += std::to_string(g) + " ";
  std::istringstream lines(a.data.Stdout);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // Seven lines: uid, gid, groups, owner and mode, the write result, the descriptors, the path.
  ASSERT_EQ(got.size(), 7u) << a.data.Stdout;
  EXPECT_EQ(got[0], std::to_string(uid_));
  EXPECT_EQ(got[1], std::to_string(gid_));
  EXPECT_EQ(got[2], group_line);
  // The script file belongs to the target user with mode 700.
  EXPECT_EQ(got[3], user_ + " 700");
  EXPECT_EQ(got[4], "denied");
  // bash holds the script on descriptor 255, and the listing itself on the lowest free one;
  // the glob sorts as text.
  EXPECT_EQ(got[5], "0 1 2 255 3 ");
  EXPECT_EQ(oska::testing::ReadFile(root_file), "original");
  // The script file is removed after the run, and it lived in the agent's tmp directory.
  EXPECT_FALSE(std::filesystem::exists(got.back()));
  EXPECT_EQ(std::filesystem::path(got.back()).parent_path(), Tmp());
  EXPECT_TRUE(kit_.Leftovers().empty());
}

// For another user, HOME, USER and LOGNAME come from that user's entry, and no variable starting
// with oska-agent_ (matched case-insensitively) remains, so grep counts 0. LANG is kept.
TEST_F(ScriptUserTest, AnotherUserGetsItsOwnIdentityAndNoneOfTheAgentsOverrides) {
  // As the service runs: root's home, and a broker password in a configuration override.
  oska::testing::ScopedEnv home("HOME", "/root");
  oska::testing::ScopedEnv user("USER", "root");
  oska::testing::ScopedEnv logname("LOGNAME", "root");
  oska::testing::ScopedEnv password("OSKA-AGENT_MQTT_MQTT_PASSWORD", "s3cret");
  oska::testing::ScopedEnv lower("oska-agent_base_agent_uuid", "u-1");
  oska::testing::ScopedEnv kept("LANG", "C.UTF-8");
  const std::string script =
      "echo \"$HOME|$USER|$LOGNAME|$LANG|$EXTRA\"; env | grep -ci '^oska-agent_' || true\n";
  passwd* pw = ::getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string user_home = pw->pw_dir;

  Answer other = Run({{"script", B64(script)},
                      {"timeout", 10},
                      {"executeUser", user_},
                      {"envParams", {{"EXTRA", "x"}}}});
  ASSERT_EQ(other.result.Code, kCodeOK) << other.result.Content << other.data.Stderr;
  EXPECT_EQ(other.data.Stdout, user_home + "|" + user_ + "|" + user_ + "|C.UTF-8|x\n0\n");

  // A requested variable still wins, and root keeps the agent's environment as it is.
  Answer requested = Run({{"script", B64("echo \"$HOME\"\n")},
                          {"timeout", 10},
                          {"executeUser", user_},
                          {"envParams", {{"HOME", "/srv/x"}}}});
  EXPECT_EQ(requested.data.Stdout, "/srv/x\n");
  Answer root = Run({{"script", B64(script)}, {"timeout", 10}});
  // Root keeps the agent's environment unchanged, so both prefixed variables are counted.
  EXPECT_EQ(root.data.Stdout, "/root|root|root|C.UTF-8|\n2\n");
}

// The directory is root's and mode 0700, so the user cannot enter it. The start fails with
// Returncode -1 and the same text as a killed script.
TEST_F(ScriptUserTest, WorkingDirectoryTheUserMayNotEnterFailsTheStart) {
  std::filesystem::path closed = Root() / "closed";
  std::filesystem::create_directory(closed);
  ::chmod(closed.c_str(), 0700);
  Answer a = Run({{"script", B64("pwd\n")},
                  {"timeout", 10},
                  {"executeUser", user_},
                  {"executeDirectory", closed.string()}});
  EXPECT_EQ(a.result.Code, kCodeFailed);
  EXPECT_EQ(a.result.Content, "Error waiting for command:-1  ");
  EXPECT_EQ(a.data.Returncode, -1);
  EXPECT_TRUE(kit_.Leftovers().empty());
}

}  // namespace
}  // namespace oska::event::script
