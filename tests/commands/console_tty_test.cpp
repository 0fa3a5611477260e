// The database console in a real terminal: the built binary in a tmux pane, typed at with
// send-keys and read back with capture-pane, on a store this test fills.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/agent_harness.h"
#include "support/scoped.h"
#include "support/tmux_pane.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;

class ConsoleTtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(host_.path() / "tmp");
    fs::create_directories(home_.root() / "var/db");
  }

  fs::path StorePath() const { return home_.root() / "var/db/oska.db"; }
  fs::path HistoryPath() const { return host_.path() / "tmp/agentdb-cli.tmp"; }

  void FillStore() {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, StorePath().string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    const std::pair<const char*, const char*> records[] = {
        {"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}};
    for (const auto& [k, v] : records) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), k, v).ok());
  }

  std::unique_ptr<TmuxPane> StartConsole() {
    auto pane = TmuxPane::Start("env OSKA_AGENT_HOME=" + ShellWord(home_.root().string()) +
                                " OSKA_HOST_ROOT=" + ShellWord(host_.path().string()) + " " +
                                ShellWord(AgentBinary().string()) + " database");
    if (pane && !pane->WaitFor("Please Run command 'help' for help.")) {
      ADD_FAILURE() << "no banner:\n" << pane->Screen();
    }
    return pane;
  }

  AgentHome home_;
  TempDir host_{"oska-host"};
};

TEST_F(ConsoleTtyTest, SessionWithPromptsHistoryAndCompletion) {
  FillStore();
  auto pane = StartConsole();
  ASSERT_TRUE(pane);
  const std::string banner =
      "*********************************************************\n"
      "**                     AgentDB CLI                     **\n"
      "*********************************************************\n"
      "Please Run command 'help' for help.\n>>";
  ASSERT_TRUE(pane->WaitFor(banner)) << pane->Screen();

  ASSERT_TRUE(pane->Line("get foo"));
  ASSERT_TRUE(pane->WaitFor("Error 1001: Database does not open!\n>>")) << pane->Screen();
  ASSERT_TRUE(pane->Line("help "));
  ASSERT_TRUE(pane->WaitFor("This is Unknown command:  \"help \"\n>>")) << pane->Screen();

  ASSERT_TRUE(pane->Line("open"));
  ASSERT_TRUE(pane->WaitFor("Success\noska.db>>")) << pane->Screen();
  ASSERT_TRUE(pane->Line("show range a c"));
  ASSERT_TRUE(pane->WaitFor("=== Total: 2 ===")) << pane->Screen();
  std::string screen = pane->Screen();
  // Tabs reach the screen as blanks up to the next tab stop.
  EXPECT_NE(screen.find("Key     | Value\na       | alpha\nb       | bravo\n=== Total: 2 ==="),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("| charlie"), std::string::npos) << screen;

  ASSERT_TRUE(pane->Line("set a"));
  const std::string usage = "This arg is bad format. Please use 'set KEY VALUE'";
  ASSERT_TRUE(pane->WaitFor(usage)) << pane->Screen();

  // History: the line before is one Up away, and is run again as it was.
  ASSERT_TRUE(pane->Keys("Up"));
  ASSERT_TRUE(pane->WaitFor("oska.db>>set a", 2)) << pane->Screen();
  ASSERT_TRUE(pane->Keys("Enter"));
  ASSERT_TRUE(pane->WaitFor(usage, 2)) << pane->Screen();

  // Completion from the tree: the command word, then a word below `show`, each with a blank.
  ASSERT_TRUE(pane->Type("sh"));
  ASSERT_TRUE(pane->Keys("Tab"));
  ASSERT_TRUE(pane->WaitFor("oska.db>>show ")) << pane->Screen();
  ASSERT_TRUE(pane->Type("ra"));
  ASSERT_TRUE(pane->Keys("Tab"));
  ASSERT_TRUE(pane->WaitFor("oska.db>>show range ")) << pane->Screen();
  ASSERT_TRUE(pane->Line("b z"));
  ASSERT_TRUE(pane->WaitFor("=== Total: 2 ===", 2)) << pane->Screen();
  EXPECT_NE(pane->Screen().find("| charlie"), std::string::npos);

  ASSERT_TRUE(pane->Line("quit"));
  ASSERT_TRUE(pane->WaitFor("oska.db>>quit\noska.db>>")) << pane->Screen();
  ASSERT_TRUE(pane->Line("close"));
  ASSERT_TRUE(pane->WaitFor("Success\n>>")) << pane->Screen();
  ASSERT_TRUE(pane->Line("exit"));
  EXPECT_EQ(pane->ExitStatus(), 0) << pane->Screen() << pane->Describe();

  // The history outlives the session, in a file only its owner can read.
  struct stat st {};
  ASSERT_EQ(::lstat(HistoryPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string history = ReadFile(HistoryPath());
  // The editor's file escapes blanks.
  EXPECT_NE(history.find("show\\040range\\040a\\040c"), std::string::npos) << history;

  auto again = StartConsole();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Keys("Up"));
  ASSERT_TRUE(again->WaitFor(">>exit")) << again->Screen();
  ASSERT_TRUE(again->Keys("C-u"));
  // An interrupt ends the console like the end of input, with status 0.
  ASSERT_TRUE(again->Keys("C-c"));
  EXPECT_EQ(again->ExitStatus(), 0) << again->Screen() << again->Describe();
}

TEST_F(ConsoleTtyTest, PlantedHistoryLinkIsNotFollowed) {
  const fs::path victim = host_.path() / "victim";
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, HistoryPath());
  auto pane = StartConsole();
  ASSERT_TRUE(pane);
  ASSERT_TRUE(pane->Line("help"));
  ASSERT_TRUE(pane->WaitFor("Please Enter one of the commands")) << pane->Screen();
  ASSERT_TRUE(pane->Line("exit"));
  EXPECT_EQ(pane->ExitStatus(), 0) << pane->Screen() << pane->Describe();
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(HistoryPath()));
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The pid holding the database directory's lock, 0 when nobody holds it.
pid_t LockHolder(const fs::path& db) {
  int fd = ::open((db / "LOCK").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool ok = ::fcntl(fd, F_GETLK, &probe) == 0;
  ::close(fd);
  return ok && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

TEST_F(ConsoleTtyTest, StoreOfARunningAgentIsRefused) {
  FillStore();
  home_.WriteConfig(home_.BasicConfig(ClosedPort()));
  home_.WritePayloadKey();
  // The agent opens its store before it reaches the broker, and keeps retrying the broker.
  auto agent = AgentProcess::Start(home_.root(), {"start"});
  ASSERT_TRUE(agent.ok()) << agent.error().text();
  ASSERT_TRUE(
      Eventually([&] { return LockHolder(StorePath()) == agent->pid(); }, std::chrono::seconds(20)))
      << agent->Output();

  auto pane = StartConsole();
  ASSERT_TRUE(pane);
  ASSERT_TRUE(pane->Line("open"));
  ASSERT_TRUE(pane->WaitFor("Error 1002: Error opening database `" + StorePath().string() +
                            "`!\noska.db>>"))
      << pane->Screen();
  ASSERT_TRUE(pane->Line("get a"));
  ASSERT_TRUE(pane->WaitFor("Error 1001: Database does not open!")) << pane->Screen();
  ASSERT_TRUE(pane->Line("exit"));
  EXPECT_EQ(pane->ExitStatus(), 0) << pane->Describe();

  agent->Signal(SIGTERM);
  EXPECT_TRUE(agent->Wait(std::chrono::seconds(20)).has_value()) << agent->Output();
}

}  // namespace
}  // namespace oska::testing
