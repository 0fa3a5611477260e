// The agent as a unit of a service manager: readiness once the broker session is first up, and
// watchdog keep-alives, heard on a notification socket of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/mosquitto_fixture.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }

  // Collects datagrams until `done` holds for what was heard so far, or `limit` passes.
  template <typename Pred>
  bool ReadUntil(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(heard_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) heard_.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& h : heard_) n += h == message ? 1 : 0;
    return n;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> heard_;
};

TEST(ServiceManagerTest, ReadyOnceAfterTheFirstConnectionAndKeepAlivesWhileAlive) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  AgentHome home;
  home.WritePayloadKey();
  home.WriteConfig(home.BasicConfig((*broker)->port()));
  TempDir dir;
  NotifySocket manager(dir.path() / "notify.sock");
  ASSERT_TRUE(manager.bound());

  auto agent = AgentProcess::Start(
      home.root(), {"start"},
      {{"NOTIFY_SOCKET", manager.path().string()}, {"WATCHDOG_USEC", "1500000"}});
  ASSERT_TRUE(agent.ok());
  auto count = [&](const char* what) { return manager.Count(what); };

  ASSERT_TRUE(manager.ReadUntil([&](auto&) { return count("READY=1") == 1; }, 30s))
      << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("agent server start success!", 5s)) << agent->Output();
  // Three keep-alives per interval of 1.5 s.
  ASSERT_TRUE(manager.ReadUntil([&](auto&) { return count("WATCHDOG=1") >= 3; }, 10s))
      << agent->Output();

  // A reconnection is no second start-up.
  ASSERT_TRUE((*broker)->Restart().ok());
  const auto connected = [&] {
    const std::string out = agent->Output();
    std::size_t n = 0;
    for (std::size_t at = out.find("mqtt connection is up and running"); at != std::string::npos;
         at = out.find("mqtt connection is up and running", at + 1)) {
      ++n;
    }
    return n >= 2;
  };
  ASSERT_TRUE(Eventually(connected, 60s)) << agent->Output();
  const int beats = count("WATCHDOG=1");
  ASSERT_TRUE(manager.ReadUntil([&](auto&) { return count("WATCHDOG=1") >= beats + 3; }, 10s));
  EXPECT_EQ(count("READY=1"), 1);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Output();
}

}  // namespace
}  // namespace oska::testing
