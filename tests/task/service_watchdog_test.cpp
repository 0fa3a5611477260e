// The watchdog feeder: keep-alives only while the probe says the message path moves, one log
// line when they stop and one when they resume; and the notification helpers it sends with.
#include "task/service_watchdog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/log_capture.h"
#include "support/scoped.h"
#include "utils/service_notify.h"

namespace oska::task {
namespace {

using namespace std::chrono_literals;

TEST(ServiceWatchdogTest, FeedsOnlyWhileTheProbeSaysAlive) {
  testing::LogCapture logs;
  int fed = 0;
  // Constructed with a 30 s limit and a callback that counts keep-alives.
  ServiceWatchdog watchdog(30s, logs.logger(), [&] { ++fed; });
  EXPECT_TRUE(watchdog.Pass()) << "before the dispatcher exists, start-up is not judged";

  std::string wrong;
  std::chrono::nanoseconds asked{0};
  // The probe receives the limit and returns a reason text; an empty text means alive.
  watchdog.Watch([&](std::chrono::nanoseconds limit) {
    asked = limit;
    return wrong;
  });
  EXPECT_TRUE(watchdog.Pass());
  EXPECT_EQ(asked, 30s);

  // Two failing passes send no keep-alive and log the stop reason only once.
  wrong = "consumer 2 has been busy for 31s";
  EXPECT_FALSE(watchdog.Pass());
  EXPECT_FALSE(watchdog.Pass());
  EXPECT_EQ(fed, 2);
  EXPECT_EQ(logs.WithPrefix("watchdog keep-alives stop: consumer 2 has been busy for 31s").size(),
            1u);

  // The first passing pass after a stop feeds again and logs the resumption once.
  wrong.clear();
  EXPECT_TRUE(watchdog.Pass());
  EXPECT_EQ(fed, 3);
  EXPECT_EQ(logs.WithPrefix("watchdog keep-alives resume").size(), 1u);
}

TEST(ServiceNotifyTest, WatchdogIntervalOnlyForTheWatchedProcess) {
  // The value is in microseconds: 3000000 gives 3 s.
  testing::ScopedEnv usec("WATCHDOG_USEC", "3000000");
  {
    testing::ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
    EXPECT_EQ(utils::ServiceWatchdogInterval(), 3s);
  }
  {
    // A child that inherited the variables is not the watched process.
    testing::ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid() + 1));
    EXPECT_EQ(utils::ServiceWatchdogInterval(), 0s);
  }
  // An empty interval turns the watchdog off.
  testing::ScopedEnv off("WATCHDOG_USEC", "");
  EXPECT_EQ(utils::ServiceWatchdogInterval(), 0s);
}

TEST(ServiceNotifyTest, ReadinessIsSentOnceAndKeepAlivesEachTime) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "notify.sock").string();
  // A datagram socket bound at NOTIFY_SOCKET's path receives what the helpers send.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sun_path's size less one byte is copied, so the zeroed struct keeps the terminator.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testing::ScopedEnv socket("NOTIFY_SOCKET", path);

  utils::NotifyServiceReady();
  utils::NotifyServiceReady();
  utils::NotifyServiceAlive();
  std::string heard;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reads until 500 ms pass with nothing arriving.
    if (::poll(&p, 1, 500) <= 0) break;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    heard += std::string(buf, static_cast<std::size_t>(n)) + ";";
  }
  ::close(fd);
  // The second readiness call sends nothing; the keep-alive is sent.
  EXPECT_EQ(heard, "READY=1;WATCHDOG=1;");
}

}  // namespace
}  // namespace oska::task
