// The mirror end to end: the handler with the real runner against an rsync daemon the test
// starts. The test process moves into a network namespace of its own first, so the daemon can
// listen on rsync's own port of a loopback that nothing else shares.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "msg/event/repomirror/mirror_kit.h"
#include "support/child_process.h"
#include "support/scoped.h"

namespace oska::event::repomirror {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A network namespace with only its loopback, up. Threads and children made afterwards share it.
class PrivateLoopback : public ::testing::Environment {
 public:
  // As a global environment, SetUp runs once before any test. unshare(CLONE_NEWNET) needs
  // CAP_SYS_ADMIN, and on failure it reports errno.
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new network namespace's loopback starts down, so its flags are read, IFF_UP is added, and
    // the flags are written back.
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
    ::close(s);
  }
};
// Registering at static initialisation makes gtest set up the namespace before the first test and
// before the daemon starts.
const ::testing::Environment* const kLoopback =
    ::testing::AddGlobalTestEnvironment(new PrivateLoopback);

bool Listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Relative path -> content of every file below `root` ("/" after a directory's name).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Directories are keyed with a trailing "/" and empty content. Two trees compare equal only
    // when they have the same directories and the same file contents.
    out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : testing::ReadFile(e.path());
  }
  return out;
}

// rsync's daemon with module "repo" (user "mirror", password "secret") on 127.0.0.1:873.
class RsyncDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dir_.path() / "module";
    testing::WriteFile(module_ / "a.txt", "alpha\n");
    testing::WriteFile(module_ / "sub/b.txt", "beta\n");
    testing::WriteFile(module_ / "name with space.txt", "gamma\n");
    const fs::path secrets = dir_.path() / "secrets";
    // The secrets file uses rsync's "user:password" lines. Mode 0600 satisfies the daemon's
    // default strict check on this file.
    testing::WriteFile(secrets, "mirror:secret\n");
    ::chmod(secrets.c_str(), 0600);
    const fs::path conf = dir_.path() / "rsyncd.conf";
    // chroot is off, the daemon runs as root, and "repo" is read-only and open only to user
    // mirror.
    testing::WriteFile(conf, fmt::format("use chroot = no\nuid = root\ngid = root\n"
                                         "[repo]\npath = {}\nread only = yes\nauth users = mirror\n"
                                         "secrets file = {}\n",
                                         module_.string(), secrets.string()));
    daemon_ = std::make_unique<testing::BackgroundProgram>(std::vector<std::string>{
        "/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf.string(),
        "--address=127.0.0.1", "--port=873", "--log-file=" + (dir_.path() / "d.log").string()});
    // Polls until the port accepts connections; if it never does, the daemon's output explains
    // why.
    ASSERT_TRUE(testing::Eventually([] { return Listening(873); })) << daemon_->Output();

    // The real runner launches the real rsync. Only the clock is fake, so RunMirror can pass the
    // pause.
    event::HandlerDeps deps = kit_.SystemDeps();
    deps.clock = &clock_;
    handler_ = kit_.Make<RepoMirror>(deps);
  }

  testing::TempDir dir_{"oska-rsyncd"};
  fs::path module_;
  std::unique_ptr<testing::BackgroundProgram> daemon_;
  testing::HandlerKit kit_;
  base::FakeClock clock_;
  std::shared_ptr<RepoMirror> handler_;
};

TEST_F(RsyncDaemonTest, TheTargetBecomesAnExactCopyOfTheModule) {
  // A target whose name is shell text: it must stay one argument of rsync and run nothing.
  const fs::path target = dir_.path() / "target $(touch pwned) 'q'";
  testing::WriteFile(target / "extra.txt", "not in the module\n");
  testing::WriteFile(target / "sub/stale.txt", "old\n");
  testing::WriteFile(target / "a.txt", "outdated\n");

  MirrorRun run = RunMirror(*handler_, clock_, MirrorBody(target.string(), "secret").dump());
  EXPECT_TRUE(run.paused);
  EXPECT_EQ(run.answer.result.Code, 0) << run.answer.result.Content;
  EXPECT_EQ(run.data["returncode"], 0);
  EXPECT_THAT(run.data["stdout"].get<std::string>(), HasSubstr("deleting extra.txt"));
  // --delete removed extra.txt and sub/stale.txt and rewrote a.txt, leaving an exact copy of the
  // module.
  EXPECT_EQ(Tree(target), Tree(module_));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(kit_.AgentPath("etc/reporsyncsec")));
  EXPECT_TRUE(kit_.Leftovers().empty());
}

TEST_F(RsyncDaemonTest, FailuresAnswerRsyncsCodeAndLeaveNothing) {
  const fs::path target = dir_.path() / "target";
  testing::WriteFile(target / "keep.txt", "mine\n");
  struct Case {
    const char* name;
    nlohmann::json body;
    std::int64_t code;
    std::string content_part;
    std::int64_t returncode;
  };
  // A zero timeout leaves no time before rsync, so the run ends with "context deadline exceeded"
  // and code 20001.
  nlohmann::json no_time = MirrorBody(target.string(), "secret");
  no_time["timeout"] = 0;
  nlohmann::json unknown_module = MirrorBody(target.string(), "secret", "nosuchmodule");
  // For a bad password and an unknown module, rsync's own exit code 5 passes through. A missing
  // target is refused with 20003 before launch, while its returncode is 20001.
  const std::vector<Case> cases = {
      {"wrong password", MirrorBody(target.string(), "wrong"), 5, "auth failed", 5},
      {"unknown module", unknown_module, 5, "Unknown module", 5},
      {"no time at all", no_time, 20001, "context deadline exceeded", 20001},
      {"missing target", MirrorBody((dir_.path() / "nowhere").string(), "secret"), 20003, "不存在",
       20001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorRun run = RunMirror(*handler_, clock_, c.body.dump());
    EXPECT_EQ(run.answer.result.Code, c.code);
    EXPECT_THAT(run.answer.result.Content, HasSubstr(c.content_part));
    EXPECT_EQ(run.data["returncode"], c.returncode);
    // Each failing case must leave the target exactly as set up, with only keep.txt.
    EXPECT_EQ(Tree(target), (std::map<std::string, std::string>{{"keep.txt", "mine\n"}}));
    EXPECT_FALSE(fs::exists(kit_.AgentPath("etc/reporsyncsec")));
    EXPECT_TRUE(kit_.Leftovers().empty());
  }
}

}  // namespace
}  // namespace oska::event::repomirror
