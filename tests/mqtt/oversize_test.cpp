// A broker that ignores the client's Maximum Packet Size: the session drops what is larger than
// the agent accepts, with one warning line, at a cost of at most three times its size, and stays
// connected. The broker here is mosquitto behind the loopback relay (oska-relay), which hands the
// session a publication of 70 MiB between two of the broker's packets, as such a broker would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/random.h"
#include "config/options.h"
#include "mqtt/run.h"
#include "relay.h"
#include "support/log_capture.h"
#include "support/mosquitto_fixture.h"
#include "support/peak_memory.h"
#include "support/server_side.h"

extern char** environ;

namespace oska::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // shadow memory and quarantine swamp the figure
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

// oska-relay as a child process, so that its copies of the packet do not count in ours.
class RelayProcess {
 public:
  RelayProcess(int broker_port, const std::string& inject_file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {OSKA_RELAY_BIN, "--to", std::to_string(broker_port),
                                     "--inject-file", inject_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, OSKA_RELAY_BIN, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    if (f != nullptr && std::fscanf(f, "listening %d", &port_) != 1) port_ = 0;
    if (f != nullptr) std::fclose(f);
  }
  ~RelayProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  bool Inject() const { return pid_ > 0 && ::kill(pid_, SIGUSR1) == 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(OversizeTest, PublicationAboveTheMaximumIsDroppedByTheSessionAtAtMostThreeTimesItsSize) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  const std::string topic = "agent/oversize-agent";
  constexpr std::size_t kSize = 70u << 20;
  static_assert(kSize > kMaxInboundPacketBytes);

  const auto dir =
      std::filesystem::temp_directory_path() / ("oska-oversize-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string packet_file = (dir / "publish").string();
  {
    std::ofstream(packet_file, std::ios::binary)
        << sim::EncodePublishQos0(topic, std::string(kSize, 'A'));
  }
  RelayProcess relay((*broker)->port(), packet_file);
  ASSERT_GT(relay.port(), 0);

  config::AgentConfig config;
  config.Base = std::make_shared<config::Base>();
  config.Base->UUID = "oversize-agent";
  config.Mqtt = std::make_shared<config::Mqtt>();
  config.Mqtt->Transport = "tcp";
  config.Mqtt->Host = "127.0.0.1";
  config.Mqtt->Port = std::to_string(relay.port());
  config.Mqtt->SubQos = 1;
  config.Mqtt->CleanStart = true;
  testing::LogCapture capture;
  base::SeededRandom random(7);
  RunOptions run_options;
  run_options.random = &random;
  run_options.subscribe_pause = milliseconds(50);
  auto session =
      mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(), run_options);
  ASSERT_TRUE(session.ok()) << session.error().text();
  testing::Inbox inbox;
  session->router->RegisterHandler(topic, inbox.handler());

  const long before = testing::PeakResidentBytes("/proc/self", /*reset=*/true);
  ASSERT_TRUE(relay.Inject());
  ASSERT_TRUE(capture.WaitFor("dropped a publication of", 1, seconds(60)));
  const long raised = testing::PeakResidentBytes("/proc/self", false) - before;
  std::printf("peak raised by %ld bytes for a publication of %zu bytes (%.2f times)\n", raised,
              kSize, static_cast<double>(raised) / static_cast<double>(kSize));

  // Still connected: a publication through the broker arrives, and the big one never did.
  const std::string publish = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string((*broker)->port()) +
                              " -V mqttv5 -q 1 -t " + topic + " -m after";
  ASSERT_EQ(std::system(publish.c_str()), 0) << publish;
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(*inbox.All()[0].payload, "after");
  EXPECT_EQ(inbox.All().size(), 1u);
  EXPECT_EQ(session->router->Unrouted(), 0u);
  const auto warnings = capture.WithPrefix("dropped a publication of");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarning);
  EXPECT_NE(warnings[0].message.find(topic), std::string::npos) << warnings[0].message;
  EXPECT_TRUE(session->session->Connected());
  if (kMeasuresMemory) {
    // The three copies are the client library's (its read buffer, its message, the message it
    // hands on); the margin is for the pages of everything else the process touches meanwhile.
    EXPECT_LE(raised, static_cast<long>(3 * kSize + (1u << 20)))
        << "peak raised by " << raised << " bytes";
  }
  ASSERT_TRUE(session->session->Disconnect(base::Context::Background()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oska::mqtt
