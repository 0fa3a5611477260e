// The control socket over real Unix sockets: modes of what it creates, the peer check through
// the kernel's credentials, the bounds on a request, stale sockets, and a prompt shutdown.
#include "control/control_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A raw connection, for callers that do not behave like Ask.
base::UniqueFd Connect(const fs::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// Everything the peer sends until it closes, waiting at most `limit`.
std::string ReadAll(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Fixture {
  TempDir dir{"oska-control"};
  LogCapture log;
  std::atomic<int> calls{0};
  fs::path socket = dir.path() / "var/run/control/status.sock";

  base::Result<std::unique_ptr<ControlServer>> Start(ServerOptions options = {}) {
    options.socket_path = socket;
    if (options.allowed_uid == 0) options.allowed_uid = ::geteuid();
    return ControlServer::Start(
        base::Context::Background(), options,
        [this](const std::string& request) {
          ++calls;
          return nlohmann::ordered_json{{"echo", request}};
        },
        log.logger());
  }
};

TEST(ControlServer, CreatesPrivateSocketAnswersAndRemovesItAtStop) {
  Fixture f;
  auto server = f.Start();
  ASSERT_TRUE(server.ok()) << server.error().text();
  EXPECT_EQ(ModeOf(f.socket.parent_path()) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(f.socket)));
  EXPECT_EQ(ModeOf(f.socket) & 07777, 0600u);

  AskOutcome asked = Ask(f.socket, "status audit 3", 5s);
  ASSERT_EQ(asked.failure, AskFailure::kNone) << asked.error;
  EXPECT_EQ(asked.answer, "{\"echo\":\"status audit 3\"}\n");

  // A request ended by CRLF, or by the caller closing its side without a newline.
  for (std::string raw : {"status\r\n", "status"}) {
    SCOPED_TRACE(raw);
    base::UniqueFd fd = Connect(f.socket);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::send(fd.get(), raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(ReadAll(fd.get()), "{\"echo\":\"status\"}\n");
  }

  (*server)->Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.socket)));
  EXPECT_EQ(Ask(f.socket, "status", 1s).failure, AskFailure::kNotRunning);
}

TEST(ControlServer, RefusesAPeerOfAnotherUserBeforeReadingItsRequest) {
  Fixture f;
  ServerOptions options;
  // The kernel reports this process's user; any other allowed user makes it a stranger.
  options.allowed_uid = ::geteuid() + 4242;
  auto server = f.Start(options);
  ASSERT_TRUE(server.ok()) << server.error().text();
  AskOutcome asked = Ask(f.socket, "status", 5s);
  ASSERT_EQ(asked.failure, AskFailure::kNone) << asked.error;
  EXPECT_EQ(asked.answer, "{\"error\":\"permission denied: only root may ask the agent\"}\n");
  EXPECT_EQ(f.calls.load(), 0);
  ASSERT_TRUE(f.log.WaitFor("control socket: refused a caller with uid"));
  auto lines = f.log.WithPrefix("control socket: refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("uid " + std::to_string(::geteuid())), std::string::npos);
}

TEST(ControlServer, BoundsTheRequest) {
  Fixture f;
  ServerOptions options;
  options.max_request_bytes = 64;
  options.io_timeout = 300ms;
  auto server = f.Start(options);
  ASSERT_TRUE(server.ok()) << server.error().text();
  struct Case {
    const char* name;
    std::string sent;  // nothing more is sent, and the sending side stays open
    std::string answer;
  };
  const Case cases[] = {
      {"too long", std::string(200, 'x'), "{\"error\":\"request too long\"}\n"},
      {"silent", "", "{\"error\":\"request timed out\"}\n"},
      {"unfinished line", "stat", "{\"error\":\"request timed out\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = Connect(f.socket);
    ASSERT_TRUE(fd.valid());
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()));
    }
    EXPECT_EQ(ReadAll(fd.get()), c.answer);
  }
  EXPECT_EQ(f.calls.load(), 0);
  // The server goes on answering after each of them.
  EXPECT_EQ(Ask(f.socket, "status", 5s).answer, "{\"echo\":\"status\"}\n");
}

TEST(ControlServer, ReplacesAStaleSocketAndRefusesAnythingElseAtItsPath) {
  Fixture f;
  {
    // A socket whose server is gone, as a killed agent leaves it; its directory too loose.
    auto first = f.Start();
    ASSERT_TRUE(first.ok()) << first.error().text();
    fs::create_hard_link(f.socket, f.dir.path() / "kept");
  }
  fs::rename(f.dir.path() / "kept", f.socket);
  fs::permissions(f.socket.parent_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_EQ(Ask(f.socket, "status", 1s).failure, AskFailure::kNotRunning);
  auto server = f.Start();
  ASSERT_TRUE(server.ok()) << server.error().text();
  EXPECT_EQ(ModeOf(f.socket.parent_path()) & 07777, 0700u);
  EXPECT_EQ(Ask(f.socket, "status", 5s).failure, AskFailure::kNone);

  // A live server keeps its socket.
  auto second = f.Start();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("another agent answers on"), std::string::npos);
  EXPECT_EQ(Ask(f.socket, "status", 5s).failure, AskFailure::kNone);
  (*server)->Stop();

  // Something that is not a socket is never removed.
  std::ofstream(f.socket) << "keep";
  auto third = f.Start();
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().text().find("exists and is not a socket"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(f.socket), "keep");
}

TEST(ControlServer, StopEndsAConnectionInProgressAtOnce) {
  Fixture f;
  ServerOptions options;
  options.io_timeout = 60s;
  auto server = f.Start(options);
  ASSERT_TRUE(server.ok()) << server.error().text();
  base::UniqueFd idle = Connect(f.socket);
  ASSERT_TRUE(idle.valid());
  const auto before = std::chrono::steady_clock::now();
  (*server)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(ReadAll(idle.get(), 2s), "");
}

TEST(ControlServer, ParentContextEndsTheAcceptLoop) {
  Fixture f;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ServerOptions options;
  options.socket_path = f.socket;
  options.allowed_uid = ::geteuid();
  auto server = ControlServer::Start(
      ctx, options, [](const std::string&) { return nlohmann::ordered_json::object(); },
      f.log.logger());
  ASSERT_TRUE(server.ok()) << server.error().text();
  cancel();
  // Callers are refused at once; the file stays until Stop.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Ask(f.socket, "status", 1s).failure == AskFailure::kNotRunning; }));
  EXPECT_TRUE(S_ISSOCK(ModeOf(f.socket)));
  (*server)->Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.socket)));
}

}  // namespace
}  // namespace oska::control
