/*
 * Tests the client-address check. It pings the server from each address of the interfaces that
 * carry default routes and, when the configured client_ip no longer reaches it, rewrites
 * agent.yaml with a reachable address. The fixture writes the config to a temporary directory and
 * loads it through ConfigLoader with no environment overrides. It puts the fake ip and ping from
 * OSKA_FAKES_DIR first on PATH; these take their output from OSKA_FAKE_IP_ROUTE, OSKA_FAKE_IP_ADDR
 * and OSKA_FAKE_PING_REACH and log each command line to commands.log. Later tests use FakeRunner,
 * FakeClock and a fixed Random to drive the outcome, threading and scheduling without real
 * commands.
 */
#include "task/ipcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "config/loader.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "utils/command_runner.h"

namespace oska::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kConfig =
    "base:\n"
    "    agent_version: 3.2.1\n"
    "    agent_uuid: u-1\n"
    "    client_ip: 10.0.0.1\n"
    "    server_ip: 192.0.2.10:8443\n"
    "    cipher_enable: true\n"
    "mqtt:\n"
    "    mqtt_host: 127.0.0.1\n"
    "    mqtt_port: \"1883\"\n"
    "    user_name: agent\n"
    "    pass_word: c2VjcmV0\n"
    "log:\n"
    "    log_level: 5\n"
    "db:\n"
    "    path: /opt/oska-agent/var/db\n";

// Two interfaces on default routes, one that is not, and the loopback.
constexpr const char* kRoutes =
    "default via 10.0.0.254 dev eth1 proto dhcp metric 100\n"
    "default via 192.168.1.1 dev eth0 proto static metric 200\n"
    "10.0.0.0/24 dev eth1 proto kernel scope link src 10.0.0.7";
// The listing as `ip addr` prints it (addresses made up): an interface is named on its numbered
// header line and on its IPv4 lines, never on its IPv6 ones. eth10 and the VLAN on eth1 share a
// prefix with the interfaces of the default routes and are not theirs; eth0's link-local address
// cannot reach the server.
constexpr const char* kAddrsHead =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 ::1/128 scope host \n"
    "       valid_lft forever preferred_lft forever\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP group default "
    "qlen 1000\n"
    "    link/ether 02:fc:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 fd00::20/64 scope global nodad \n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 fe80::fc:ff:fe00:1/64 scope link \n"
    "       valid_lft forever preferred_lft forever\n"
    "3: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP group default "
    "qlen 1000\n"
    "    link/ether 02:fc:00:00:00:02 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 10.0.0.7/24 brd 10.0.0.255 scope global dynamic eth1\n"
    "       valid_lft 86247sec preferred_lft 86247sec\n";
// Kept apart from kAddrsHead so that a test can splice an extra inet line onto the end of eth1's
// block, between the two halves.
constexpr const char* kAddrsTail =
    "4: eth2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP group default "
    "qlen 1000\n"
    "    link/ether 02:fc:00:00:00:03 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 172.16.0.3/16 scope global eth2\n"
    "       valid_lft forever preferred_lft forever\n"
    "5: eth10: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP group default "
    "qlen 1000\n"
    "    link/ether 02:fc:00:00:00:04 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 172.17.0.5/16 scope global eth10\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 fd00:10::5/64 scope global \n"
    "       valid_lft forever preferred_lft forever\n"
    "6: eth1.7@eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group "
    "default qlen 1000\n"
    "    link/ether 02:fc:00:00:00:02 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 172.18.0.6/24 scope global eth1.7\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 fd00:7::6/64 scope global \n"
    "       valid_lft forever preferred_lft forever";
// The default listing that the fixture hands to the fake ip through OSKA_FAKE_IP_ADDR.
const std::string kAddrs = std::string(kAddrsHead) + kAddrsTail;

// The environment lookup always answers nullopt, so no OSKA-AGENT_ variable of the test process
// can override a value from the file.
config::LoaderOptions NoEnv() {
  config::LoaderOptions o;
  o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

// agent.yaml of a private install, loaded as the agent loads it, and the probe's stand-ins for
// ip and ping on PATH.
class IpCheckTest : public ::testing::Test {
 protected:
  // The file starts at 0644, so the later 0600 checks show that the rewrite set the mode. Loading
  // fills options_.AgentConfig, which the checks read and update in place.
  IpCheckTest() {
    path_ = dir_.File("agent.yaml");
    std::ofstream(path_) << kConfig;
    ::chmod(path_.c_str(), 0644);
    options_.Config = path_;
    EXPECT_TRUE(loader_.TryLoadFromDisk(options_).ok());
  }

  // Sets the comma-separated addresses from which fake ping succeeds; while it is unset, no
  // address reaches. emplace destroys any earlier ScopedEnv first, so a test may call this
  // repeatedly.
  void Reach(const std::string& addresses) { reach_.emplace("OSKA_FAKE_PING_REACH", addresses); }
  // Uses the overload without an IpCheckEnv and discards the outcome; callers judge the result by
  // ClientIP() and the file.
  void Check() {
    ipCheck(options_, nullptr, logs_.logger(), *runner_, base::Context::Background());
  }
  // Reads through the same accessor the concurrent reader uses in the race test.
  std::string ClientIP() const { return config::LoadClientIP(*options_.AgentConfig->Base); }
  std::string Probed() const { return testing::ReadFile(log_path_); }
  // Masks out file-type bits, keeping permission, setuid, setgid and sticky bits.
  mode_t Mode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }

  testing::TempDir dir_{"oska-etc"};
  testing::TempDir fakes_{"oska-fakes"};
  // Members initialise in declaration order, so fakes_ exists before this path is taken from it.
  const std::string log_path_ = fakes_.File("commands.log");
  std::string path_;
  config::AgentOptions options_;
  config::ConfigLoader loader_{NoEnv()};
  testing::LogCapture logs_;
  std::shared_ptr<utils::CommandRunner> runner_ = utils::NewSystemCommandRunner();
  // The fake net directory comes first, so the system runner resolves ip and ping there;
  // /usr/bin:/bin stay for anything else.
  testing::ScopedEnv path_env_{"PATH", std::string(OSKA_FAKES_DIR) + "/net:/usr/bin:/bin"};
  testing::ScopedEnv log_env_{"OSKA_FAKE_LOG", log_path_};
  testing::ScopedEnv routes_{"OSKA_FAKE_IP_ROUTE", kRoutes};
  testing::ScopedEnv addrs_{"OSKA_FAKE_IP_ADDR", kAddrs};
  std::optional<testing::ScopedEnv> reach_;
};

TEST_F(IpCheckTest, ProbesEveryAddressOfTheDefaultRoutesInterfacesWithoutThePort) {
  auto got =
      getip(logs_.logger(), *runner_, base::Context::Background(), "192.0.2.10:8443", "10.0.0.1");
  EXPECT_THAT(got.ips, IsEmpty());
  const std::string probed = Probed();
  for (const char* src : {"192.168.1.20", "fd00::20", "10.0.0.7"}) {
    EXPECT_THAT(probed, HasSubstr(std::string("ping -c 3 -w 10 -I ") + src + " -- 192.0.2.10\n"))
        << src;
  }
  // Excluded: the loopback, eth2 (no default route), eth10 and eth1.7 (names that only start with
  // a routed interface's name), and eth0's fe80 link-local address.
  for (const char* other : {"127.0.0.1", "::1", "fe80::", "172.16.0.3", "172.17.0.5", "fd00:10::5",
                            "172.18.0.6", "fd00:7::6"}) {
    EXPECT_THAT(probed, ::testing::Not(HasSubstr(std::string("-I ") + other))) << other;
  }

  Reach("192.168.1.20,fd00::20,10.0.0.7");
  got = getip(logs_.logger(), *runner_, base::Context::Background(), "192.0.2.10", "10.0.0.7");
  EXPECT_EQ(got.ips, (std::vector<std::string>{"10.0.0.7", "192.168.1.20", "fd00::20"}));
  EXPECT_TRUE(got.found);
}

TEST_F(IpCheckTest, AConfiguredAddressThatStillReachesTheServerChangesNothing) {
  const std::string before = testing::ReadFile(path_);
  // The first run has the configured address on the host as a secondary on eth1, and reaching. The
  // second run has nothing reachable. In neither run may client_ip or a byte of the file change.
  for (const char* reach : {"10.0.0.1,10.0.0.7", ""}) {
    SCOPED_TRACE(reach);
    // The configured address as one of this host's own.
    testing::ScopedEnv addrs("OSKA_FAKE_IP_ADDR",
                             std::string(kAddrsHead) +
                                 "    inet 10.0.0.1/24 scope global secondary eth1\n" + kAddrsTail);
    Reach(reach);
    Check();
    EXPECT_EQ(ClientIP(), "10.0.0.1");
    EXPECT_EQ(testing::ReadFile(path_), before);
  }
  // Checked across both runs together: not one change line.
  EXPECT_THAT(logs_.WithPrefix("ip change from"), IsEmpty());
}

TEST_F(IpCheckTest, TheFirstReachableAddressInTextOrderReplacesALostOne) {
  // An administrator's comment, which the rewrite cannot keep: the copy beside it does.
  const std::string original = std::string("# set up by the installer\n") + kConfig;
  std::ofstream(path_) << original;
  base::FakeClock clock;
  IpCheckEnv env;
  env.clock = &clock;
  env.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  Reach("192.168.1.20,10.0.0.7");
  EXPECT_EQ(ipCheck(options_, nullptr, logs_.logger(), *runner_, base::Context::Background(), env),
            IpCheckOutcome::kChanged);
  EXPECT_EQ(ClientIP(), "10.0.0.7");
  EXPECT_EQ(logs_.WithPrefix("ip change from: 10.0.0.1 to: 10.0.0.7").size(), 1u);
  EXPECT_EQ(logs_.WithPrefix("change agent.yaml complete!").size(), 1u);
  const std::string backup = BackupPath(path_, clock.Now());
  // The backup name is the config path plus a 15-character suffix derived from the clock's time.
  EXPECT_EQ(backup.size(), path_.size() + 15);
  // One summary line names the old and new address, the rewritten path and the backup path.
  EXPECT_EQ(logs_
                .WithPrefix("client address changed from 10.0.0.1 to 10.0.0.7: " + path_ +
                            " rewritten, the previous file kept as " + backup)
                .size(),
            1u);

  // The file holds the whole configuration with the new address, owner-only.
  EXPECT_EQ(Mode(), 0600u);
  // A fresh loader proves the rewritten file parses. Comparing String() with the in-memory config
  // shows that memory and disk agree after the check.
  config::AgentOptions reread;
  reread.Config = path_;
  config::ConfigLoader fresh(NoEnv());
  ASSERT_TRUE(fresh.TryLoadFromDisk(reread).ok());
  EXPECT_EQ(reread.AgentConfig->Base->ClientIP, "10.0.0.7");
  EXPECT_EQ(reread.AgentConfig->String(), options_.AgentConfig->String());
  // The password text is written back exactly as the file held it.
  EXPECT_EQ(reread.AgentConfig->Mqtt->PassWord, "c2VjcmV0");
  // The file as it was, comment included, is kept beside it, owner-only.
  EXPECT_EQ(testing::ReadFile(backup), original);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.yaml", fs::path(backup).filename().string()}));
}

// The rewrite changes client_ip of the file and nothing else: a value given only through the
// environment, or a key the file does not hold, never lands in it.
TEST_F(IpCheckTest, TheRewriteKeepsTheFileAndWritesNoEnvironmentValue) {
  // Appends a section that the loader does not model; the rewrite must keep it.
  const std::string with_edit = testing::ReadFile(path_) + "extra:\n    kept: yes\n";
  std::ofstream(path_) << with_edit;
  // Overrides password and server_ip but not client_ip. The loader below therefore holds values
  // that differ from the file, while the check is not pinned.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "OSKA-AGENT_MQTT_PASS_WORD") return "from-the-environment";
    if (name == "OSKA-AGENT_BASE_SERVER_IP") return "198.51.100.1";
    return std::nullopt;
  };
  config::LoaderOptions with_env;
  with_env.env = env;
  config::ConfigLoader loader(with_env);
  config::AgentOptions options;
  options.Config = path_;
  ASSERT_TRUE(loader.TryLoadFromDisk(options).ok());
  ASSERT_EQ(options.AgentConfig->Mqtt->PassWord, "from-the-environment");
  IpCheckEnv check_env;
  check_env.env = env;
  Reach("10.0.0.7");
  EXPECT_EQ(
      ipCheck(options, nullptr, logs_.logger(), *runner_, base::Context::Background(), check_env),
      IpCheckOutcome::kChanged);

  // The file keeps its own password and server_ip, not the overridden ones held in memory.
  const std::string after = testing::ReadFile(path_);
  EXPECT_THAT(after, HasSubstr("pass_word: c2VjcmV0"));
  EXPECT_THAT(after, HasSubstr("server_ip: 192.0.2.10:8443"));
  EXPECT_THAT(after, HasSubstr("kept: yes"));
  EXPECT_THAT(after, ::testing::Not(HasSubstr("from-the-environment")));
  EXPECT_THAT(after, ::testing::Not(HasSubstr("198.51.100.1")));
  // Keys the file did not hold stay out of it (they would make more overrides apply).
  for (const char* absent : {"sub_qos", "timeout", "mqtt_return_topic", "maxsize"}) {
    EXPECT_THAT(after, ::testing::Not(HasSubstr(absent))) << absent;
  }
  // Rereading without overrides shows the file's own user_name and the new client_ip.
  config::ConfigLoader fresh(NoEnv());
  config::AgentOptions reread;
  reread.Config = path_;
  ASSERT_TRUE(fresh.TryLoadFromDisk(reread).ok());
  EXPECT_EQ(reread.AgentConfig->Base->ClientIP, "10.0.0.7");
  EXPECT_EQ(reread.AgentConfig->Mqtt->UserName, "agent");
}

// With client_ip set through the environment, a rewrite could not change what the agent reads
// and the run loop would see a change at every check: the address is left alone.
TEST_F(IpCheckTest, AClientIpSetThroughTheEnvironmentIsLeftAlone) {
  const std::string before = testing::ReadFile(path_);
  IpCheckEnv env;
  env.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "OSKA-AGENT_BASE_CLIENT_IP") return "10.0.0.1";
    return std::nullopt;
  };
  Reach("10.0.0.7");
  EXPECT_EQ(ipCheck(options_, nullptr, logs_.logger(), *runner_, base::Context::Background(), env),
            IpCheckOutcome::kPinned);
  EXPECT_EQ(ClientIP(), "10.0.0.1");
  EXPECT_EQ(testing::ReadFile(path_), before);
  // Only agent.yaml remains: no backup and no temporary file were created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(IpCheckTest, AProbeSlowerThanFiveSecondsChangesNothing) {
  Reach("10.0.0.7");
  testing::ScopedEnv slow("OSKA_FAKE_PING_SLEEP", "8");
  const std::string before = testing::ReadFile(path_);
  const auto start = std::chrono::steady_clock::now();
  Check();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(ClientIP(), "10.0.0.1");
  EXPECT_EQ(testing::ReadFile(path_), before);
}

TEST_F(IpCheckTest, TheWatchSeesTheRewriteAndTheRunningAddressAlreadyMatchesIt) {
  base::Mutex mu;
  // The watcher's callback appends from its own thread; mu guards the vector for the reads below.
  std::vector<config::HandledEvent> events;
  config::LoaderOptions o = NoEnv();
  o.on_event = [&](const config::HandledEvent& e) {
    base::MutexLock lock(mu);
    events.push_back(e);
  };
  config::ConfigLoader watcher(o);
  config::AgentOptions watched;
  watched.Config = path_;
  ASSERT_TRUE(watcher.TryLoadFromDisk(watched).ok());
  // Returns a channel that passes on reloaded configurations.
  auto changes = watcher.WatchConfig(watched);
  ASSERT_FALSE(changes->IsClosed());

  Reach("10.0.0.7");
  Check();
  // The hash of the rewritten file picks out the event that the rewrite caused.
  const std::string hash = config::FileHash(path_);
  ASSERT_TRUE(testing::Eventually([&] {
    base::MutexLock lock(mu);
    for (const auto& e : events) {
      if (e.hash == hash) return true;
    }
    return false;
  }));
  // A replacement is seen but not passed on; had it been, the run loop would find its own
  // address in it and keep running.
  {
    base::MutexLock lock(mu);
    for (const auto& e : events) {
      if (e.hash != hash) continue;
      // The replacement shows as a creation and was read, not rejected as unreadable.
      EXPECT_TRUE(e.event.create);
      EXPECT_NE(e.outcome, config::WatchOutcome::kUnreadable);
    }
  }
  // Waits at most 300 ms. If anything is passed on, it must carry the address the check already
  // stored, so the run loop sees no change.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto passed = changes->Receive(ctx);
  if (passed.ok()) {
    EXPECT_EQ(passed->Base->ClientIP, ClientIP());
  }
  // Stops the watch while mu and events, captured by the callback, still exist.
  watcher.StopWatch();
}

// Addresses of different lengths, one too long for the short-string buffer, flipped back and
// forth by many checks while another thread reads: a torn or unsynchronised read shows as a
// text that is neither (and as a data race under ThreadSanitizer, where this test also runs).
TEST_F(IpCheckTest, ReadersOnOtherThreadsSeeTheOldOrTheNewAddress) {
  const std::string kShort = "10.0.0.1";
  const std::string kLong = "fd00:1234:5678:9abc:def0:1234:5678:9abc";
  testing::FakeRunner fake;
  std::ofstream(path_) << std::string(kConfig);
  // Written directly while only this thread can see it.
  options_.AgentConfig->Base->ClientIP = kShort;  // not shared yet
  IpCheckEnv env;
  env.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> odd{0};
  // Reads both through the whole-struct snapshot and through the single accessor, and counts any
  // value that is neither address.
  std::thread reader([&] {
    while (!done.load()) {
      const config::Base seen = config::SnapshotBase(*options_.AgentConfig->Base);
      const std::string ip = config::LoadClientIP(*options_.AgentConfig->Base);
      for (const std::string* got : {&seen.ClientIP, &ip}) {
        if (*got != kShort && *got != kLong) ++odd;
      }
      ++reads;
    }
  });
  // Wait until the reader runs, so that the checks overlap its reads.
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    // Every command gets one address line. Even i answers kLong and odd i answers kShort, so each
    // check differs from the stored value and returns kChanged; the last, i = 199, leaves kShort.
    fake.AnswerOthers([&](const testing::FakeRunner::Call&) {
      return testing::FakeRunner::Ok(i % 2 == 0 ? kLong + "\n" : kShort + "\n");
    });
    ASSERT_EQ(ipCheck(options_, nullptr, logs_.logger(), fake, base::Context::Background(), env),
              IpCheckOutcome::kChanged);
  }
  // Ten more reads after the last write ensure the reader also saw the final value.
  const int before_end = reads.load();
  while (reads.load() < before_end + 10) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(ClientIP(), kShort);
}

// none has no AgentConfig at all; partial lacks Log and Db. Neither may run a single command.
TEST(IpCheck, AnIncompleteConfigurationIsNotChecked) {
  testing::FakeRunner runner;
  testing::LogCapture logs;
  config::AgentOptions none;
  ipCheck(none, nullptr, logs.logger(), runner, base::Context::Background());
  config::AgentOptions partial;
  partial.AgentConfig = std::make_shared<config::AgentConfig>();
  partial.AgentConfig->Base = std::make_shared<config::Base>();
  partial.AgentConfig->Mqtt = std::make_shared<config::Mqtt>();
  ipCheck(partial, nullptr, logs.logger(), runner, base::Context::Background());
  EXPECT_THAT(runner.Commands(), IsEmpty());
}

// Every draw is 42: the first check 102 s after start.
class FixedRandom : public base::Random {
 public:
  // A constant draw makes the start delay the same on every run.
  std::uint64_t Next() override { return 42; }
};

TEST(IpCheck, ChecksFirstAfterTheDrawnDelayThenTwoMinutesAfterEachCheckEnded) {
  base::FakeClock clock;
  FixedRandom random;
  // Relies on commands it does not answer succeeding.
  auto runner = std::make_shared<testing::FakeRunner>(testing::FakeRunner::kPermissive);
  testing::LogCapture logs;
  config::AgentOptions options;
  options.AgentConfig = std::make_shared<config::AgentConfig>();
  options.AgentConfig->Base = std::make_shared<config::Base>();
  options.AgentConfig->Mqtt = std::make_shared<config::Mqtt>();
  options.AgentConfig->Log = std::make_shared<config::Log>();
  options.AgentConfig->Db = std::make_shared<config::Db>();
  // Fields in order: clock, random source, runner.
  IpCheckEnv env{&clock, &random, runner};
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  // Registration logs the drawn delay at once, before any time passes.
  auto check = RegisterIpCheckMust(options, nullptr, logs.logger(), stop, env);
  EXPECT_EQ(logs.WithPrefix("after 102 seconds start check ip!").size(), 1u);

  auto probes = [&] { return runner->Calls().size(); };
  // Waits until the loop sleeps on the fake clock, so that Advance is not applied before the sleep
  // begins.
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  // 101 s is one second short: no probe yet.
  clock.Advance(101s);
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_EQ(probes(), 0u);
  // The 102nd second wakes the loop for its first probe.
  clock.Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return probes() == 1; }));
  EXPECT_EQ(runner->Calls()[0].timeout, kProbeSeconds);
  EXPECT_EQ(logs.WithPrefix("start check ip!").size(), 1u);

  // After the check ends, the loop sleeps again under the name ipcheck. The 120 s are counted from
  // that sleep, that is, from the end of the check.
  ASSERT_TRUE(testing::Eventually([&] { return clock.Sleepers("ipcheck") == 1; }));
  // 119 s and then 1 s: the second probe comes exactly two minutes later.
  clock.Advance(119s);
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_EQ(probes(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return probes() == 2; }));

  // Cancels the context, then stops; the count stays at two.
  cancel();
  check->Stop();
  EXPECT_EQ(probes(), 2u);
}

}  // namespace
}  // namespace oska::task
