// Junk on the agent's topic through the real broker. What cannot be a task is dropped with the
// agent's error line and no acknowledgement, at a memory cost of a small multiple of its size; a
// publication above the agent's maximum packet size never reaches it. Either way the agent stays
// connected and runs the next task.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "mqtt/session.h"
#include "support/agent_harness.h"
#include "support/peak_memory.h"
#include "support/scoped.h"
#include "support/server_side.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

namespace oska::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;

// Under a sanitizer the resident size also holds shadow memory and freed blocks kept in
// quarantine, so it tells nothing of the agent's copies; the plain build checks them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

// The agent's peak resident size in bytes; `reset` first restarts the count at the present size.
long PeakBytes(pid_t pid, bool reset) {
  return PeakResidentBytes("/proc/" + std::to_string(pid), reset);
}

// True when a line of `log` holds both `a` and `b`.
bool LineWith(const std::string& log, const std::string& a, const std::string& b) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  while (fd >= 0 && got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(got, n);
  return out;
}

class JunkPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = AgentHarness::Start({.cipher = true});
    ASSERT_TRUE(h.ok()) << h.error().text();
    h_ = std::move(*h);
    server_ = StartServerSession(h_->broker(), "agent-return-topic", inbox_, ctx_, "junk-server");
    ASSERT_TRUE(server_ && server_->Connected());
  }

  // Publishes `payload` on the agent's topic at QoS 1 with a messageId property, as the server
  // publishes a task. The broker's own client sends tens of megabytes in a moment, where a
  // session of our client library takes seconds.
  void Publish(const std::string& id, const std::string& payload) {
    const auto file = h_->scratch() / "payload";
    std::ofstream(file, std::ios::binary) << payload;
    const std::string cmd = fmt::format(
        "mosquitto_pub -h 127.0.0.1 -p {} -V mqttv5 -q 1 -i junk-publisher -t agent/{} -f {} "
        "-D publish user-property messageId {}",
        h_->broker().port(), h_->uuid(), file.string(), id);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(file);
  }

  // A task sent after the junk still runs and answers.
  void ExpectATaskRuns(const std::string& id) {
    SimRun r = h_->Send("SCRIPT", ScriptBody("echo after"), "--message-id " + id);
    ASSERT_EQ(r.status, 0) << r.err << h_->AgentOutput();
    json res = json::parse(r.out, nullptr, false);
    EXPECT_EQ(res["data"]["stdout"], "after\n") << r.out;
    ASSERT_TRUE(h_->AgentAlive()) << h_->AgentOutput();
  }

  std::string AgentLog() const { return ReadFile(h_->home() / "var/log/logs/oska-agent.log"); }

  // Connections the broker accepted from the agent's client: one unless it reconnected.
  int AgentConnections() const { return h_->broker().CountInLog("as " + h_->uuid() + " ("); }

  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<AgentHarness> h_;
  Inbox inbox_;
  std::unique_ptr<mqtt::Session> server_;
};

TEST_F(JunkPayload, IsDroppedUnacknowledgedAndTheNextTaskRuns) {
  auto key = utils::LoadPayloadKey(h_->home() / "etc/payload.key");
  ASSERT_TRUE(key.ok()) << key.error().text();
  auto cipher = utils::AESCipher::Create(*key);
  ASSERT_TRUE(cipher.ok()) << cipher.error().text();
  // Junk that passes the decryption: 36 MiB of random bytes, 48 MiB as Base64 on the wire.
  auto sealed = cipher->Encrypt(RandomBytes(36 * kMiB));
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();

  struct Case {
    const char* name;
    std::string payload;
    std::string line;  // the agent's answer to it, in its log
  };
  std::vector<Case> cases;
  cases.push_back({"short garbage", "garbage", "[REVIVE MQ] 解密消息失败"});
  cases.push_back({"48 MiB of random bytes", RandomBytes(48 * kMiB), "[REVIVE MQ] 解密消息失败"});
  cases.push_back({"48 MiB of encrypted junk", std::move(*sealed), "[REVIVE MQ] 消息类型不支持!"});
  const int connections = AgentConnections();
  ASSERT_EQ(connections, 1) << h_->broker().Log();

  int n = 0;
  bool grown = false;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-junk-" + std::to_string(++n);
    const std::size_t size = c.payload.size();
    const long before = PeakBytes(h_->agent_pid(), /*reset=*/true);
    ASSERT_GT(before, 0);
    Publish(id, c.payload);
    c.payload.clear();
    c.payload.shrink_to_fit();
    ExpectATaskRuns("m-after-" + std::to_string(n));
    const long raised = PeakBytes(h_->agent_pid(), false) - before;

    // The log line names the message by the ID its publication carried.
    EXPECT_TRUE(Eventually([&] { return LineWith(AgentLog(), "[" + id + "]", c.line); }, 10s))
        << h_->AgentOutput();
    EXPECT_TRUE(inbox_.Acks(id).empty());
    EXPECT_TRUE(inbox_.Shards(id).empty());
    if (kMeasuresMemory && size > kMiB) {
      // While the agent reads a payload, the client library holds it twice: in its message and
      // in the string it hands on. The agent adds at most the decoded ciphertext (three
      // quarters of the size) and no copy of its own: below 3 times the size, where one more
      // copy would pass it. The first large packet also grows the buffer the library reads
      // packets into and keeps for the next ones: one time the size more, once.
      const long bound = static_cast<long>((grown ? 3 : 4) * size);
      EXPECT_LT(raised, bound) << "peak raised by " << raised << " bytes";
      grown = true;
    }
  }
  EXPECT_EQ(AgentConnections(), connections) << h_->broker().Log();
}

TEST_F(JunkPayload, PublicationAboveTheMaximumPacketSizeNeverReachesTheAgent) {
  const std::size_t size = 65 * kMiB;
  static_assert(65 * kMiB > mqtt::kMaxInboundPacketBytes);
  // The agent's first task grows what every later one reuses (the pool's thread, the store's
  // buffers, the result path); one runs before the count starts, so only the publication is
  // measured.
  ExpectATaskRuns("m-warm-up");
  const long before = PeakBytes(h_->agent_pid(), /*reset=*/true);
  Publish("m-oversize", std::string(size, 'A'));
  // The broker takes it from the publisher and drops it for the agent, whose connect allowed
  // no more than kMaxInboundPacketBytes; the broker itself sets no limit of its own.
  EXPECT_TRUE(
      h_->broker().WaitForLog("Dropping too large outgoing PUBLISH for " + h_->uuid(), 1, 10s))
      << h_->broker().Log().substr(0, 4000);
  ExpectATaskRuns("m-after-oversize");
  const long raised = PeakBytes(h_->agent_pid(), false) - before;
  EXPECT_EQ(AgentLog().find("m-oversize"), std::string::npos);
  EXPECT_LT(raised, static_cast<long>(size / 4)) << "peak raised by " << raised << " bytes";
  EXPECT_EQ(AgentConnections(), 1) << h_->broker().Log().substr(0, 4000);
}

}  // namespace
}  // namespace oska::testing
