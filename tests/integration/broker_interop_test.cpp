// The agent and the simulator on each broker the fleet may use: mosquitto, an ejabberd node, and
// two ejabberd nodes joined into a cluster with the agent on the first node and the server on
// the second. Each case runs the real agent binary; what must hold is the same on every broker.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/agent_harness.h"
#include "support/ejabberd_fixture.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;

enum class Broker { kMosquitto, kEjabberd, kEjabberdCluster };

std::string Name(Broker b) {
  switch (b) {
    case Broker::kMosquitto:
      return "Mosquitto";
    case Broker::kEjabberd:
      return "Ejabberd";
    case Broker::kEjabberdCluster:
      return "EjabberdCluster";
  }
  return "?";
}

// ejabberd lets no client in without a registered user.
const char* const kAgentUser = "agent";
const char* const kAgentPassword = "agent-secret-1";
const char* const kServerUser = "server";
const char* const kServerPassword = "server-secret-2";

// One broker of the chosen kind and an agent on it; on a cluster the agent is on node 0 and the
// simulator on node 1.
struct Bed {
  Broker kind;
  std::unique_ptr<EjabberdCluster> ejabberd;  // outlives the agent
  std::unique_ptr<AgentHarness> h;

  static std::unique_ptr<Bed> Start(Broker kind, AgentSetup setup, bool tls = false) {
    auto bed = std::make_unique<Bed>();
    bed->kind = kind;
    if (kind != Broker::kMosquitto) {
      auto c = EjabberdCluster::Start(
          {.nodes = kind == Broker::kEjabberdCluster ? 2 : 1,
           .users = {{kAgentUser, kAgentPassword}, {kServerUser, kServerPassword}}});
      EXPECT_TRUE(c.ok()) << c.error().text();
      if (!c.ok()) return nullptr;
      bed->ejabberd = std::move(*c);
      const int sim_node = bed->ejabberd->nodes() - 1;
      BrokerLink link;
      link.user = kAgentUser;
      link.password = kAgentPassword;
      if (tls) {
        link.agent_host = "localhost";
        link.agent_port = bed->ejabberd->tls_port(0);
        link.agent_transport = "ssl";
        link.sim_uri = bed->ejabberd->tls_uri(sim_node);
        link.ca_file = bed->ejabberd->ca_file();
      } else {
        link.agent_port = bed->ejabberd->port(0);
        link.sim_uri = bed->ejabberd->uri(sim_node);
      }
      setup.broker = link;
    }
    auto h = AgentHarness::Start(setup);
    EXPECT_TRUE(h.ok()) << h.error().text();
    if (!h.ok()) return nullptr;
    bed->h = std::move(*h);
    return bed;
  }

  // Stops the broker node the agent is connected to; the server's node (on a cluster) stays.
  void StopAgentNode() {
    if (ejabberd) {
      ASSERT_TRUE(ejabberd->StopNode(0).ok());
    } else {
      ASSERT_TRUE(h->broker().Stop().ok());
    }
  }
  void StartAgentNode() {
    if (ejabberd) {
      auto st = ejabberd->StartNode(0);
      ASSERT_TRUE(st.ok()) << st.error().text();
    } else {
      auto st = h->broker().Restart();
      ASSERT_TRUE(st.ok()) << st.error().text();
    }
  }

  // Publishes `size` bytes on the agent's topic through the agent's node, as a server publishes
  // a task: the broker's own command-line client sends tens of megabytes in a moment.
  void PublishRaw(const std::string& id, std::size_t size) {
    const auto file = h->scratch() / "payload";
    {
      std::ofstream out(file, std::ios::binary);
      const std::string block(kMiB, 'A');
      for (std::size_t n = 0; n < size; n += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - n)));
      }
    }
    const int port = ejabberd ? ejabberd->port(0) : h->broker().port();
    std::string cmd = fmt::format(
        "timeout 120 mosquitto_pub -h 127.0.0.1 -p {} -V mqttv5 -q 1 -i big-publisher "
        "-t agent/{} -f {} -D publish user-property messageId {}",
        port, h->uuid(), file.string(), id);
    if (ejabberd) cmd += fmt::format(" -u {} -P {}", kServerUser, kServerPassword);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(file);
  }

  std::string AgentLog() const { return ReadFile(h->home() / "var/log/logs/oska-agent.log"); }
  std::string BrokerLog() const {
    if (!ejabberd) return h->broker().Log().substr(0, 4000);
    std::string out;
    for (int i = 0; i < ejabberd->nodes(); ++i) {
      std::string log = ejabberd->Log(i);
      if (log.size() > 4000) log = log.substr(log.size() - 4000);
      out += fmt::format("--- ejabberd node {}:\n{}", i, log);
    }
    return out;
  }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class OnBroker : public ::testing::TestWithParam<Broker> {};

TEST_P(OnBroker, ScriptRoundTrip) {
  auto bed = Bed::Start(GetParam(), {.cipher = true});
  ASSERT_TRUE(bed);
  SimRun r = bed->h->Send("SCRIPT", ScriptBody("echo \"out:$((6*7)) 中文\"; echo err >&2"),
                          "--message-id m-interop --tag t-interop");
  ASSERT_EQ(r.status, 0) << r.err << bed->h->AgentOutput() << bed->BrokerLog();
  json res = ResultOf(r);
  ASSERT_TRUE(res.is_object()) << r.out;
  EXPECT_EQ(res["messageId"], "m-interop");
  EXPECT_EQ(res["uuid"], bed->h->uuid());
  EXPECT_EQ(res["data"]["stdout"], "out:42 中文\n");
  EXPECT_EQ(res["data"]["stderr"], "err\n");
}

TEST_P(OnBroker, MultiShardResult) {
  // About 7 MB on the wire in shards of 500 kB: over ten publications, each acknowledged.
  auto bed = Bed::Start(GetParam(), {.cipher = true, .shading_mtu = 500000});
  ASSERT_TRUE(bed);
  SimRun r = bed->h->Send(
      "SCRIPT", ScriptBody("for i in $(seq 150000); do echo \"line $i of the result 行\"; done"),
      "--message-id m-shards", 120);
  ASSERT_EQ(r.status, 0) << r.err << bed->h->AgentOutput() << bed->BrokerLog();
  json res = ResultOf(r);
  ASSERT_TRUE(res.is_object()) << r.out.substr(0, 2000);
  const std::string out = res["data"]["stdout"];
  EXPECT_EQ(Count(out, "\n"), 150000);
  EXPECT_NE(out.find("line 150000 of the result 行\n"), std::string::npos);
  // "complete: N shard(s)"
  const auto shards = r.err.find(" shard(s)");
  ASSERT_NE(shards, std::string::npos) << r.err;
  const auto colon = r.err.rfind(": ", shards);
  EXPECT_GE(std::stoi(r.err.substr(colon + 2, shards - colon - 2)), 10) << r.err;
}

// The result of a task that ended while the agent's broker node was down is kept by the agent
// and delivered once the node is back; the task ran once.
TEST_P(OnBroker, ResultStoredWhileTheAgentsNodeIsDownIsDeliveredAfterItsRestart) {
  auto bed = Bed::Start(GetParam(), {.cipher = true});
  ASSERT_TRUE(bed);
  const fs::path runs = bed->h->scratch() / "runs";
  const fs::path started = bed->h->scratch() / "started";
  const fs::path gate = bed->h->scratch() / "go-on";
  // The script waits (bounded) until the test has the node down, then answers.
  const std::string script = fmt::format(
      "echo $$ >> {runs}; touch {started}; for i in $(seq 600); do [ -e {gate} ] && break; "
      "sleep 0.1; done; echo finished",
      fmt::arg("runs", runs.string()), fmt::arg("started", started.string()),
      fmt::arg("gate", gate.string()));
  auto pending = std::async(std::launch::async, [&] {
    return bed->h->Send("SCRIPT", ScriptBody(script, 120), "--message-id m-stored", 150);
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }, 30s)) << bed->h->AgentOutput();
  bed->StopAgentNode();
  std::ofstream(gate).close();
  // The result is ready while no broker takes it: the agent keeps it for its retry pass.
  ASSERT_TRUE(Eventually(
      [&] { return bed->AgentLog().find("[SEND RESULT] 结果发送失败") != std::string::npos; }, 60s))
      << bed->h->AgentOutput();
  bed->StartAgentNode();
  SimRun r = pending.get();
  ASSERT_EQ(r.status, 0) << r.err << bed->h->AgentOutput() << bed->BrokerLog();
  EXPECT_EQ(ResultOf(r)["data"]["stdout"], "finished\n");
  EXPECT_EQ(Count(ReadFile(runs), "\n"), 1) << "the task ran more than once";
  EXPECT_TRUE(bed->h->AgentAlive());
}

// A publication above the agent's maximum packet size (64 MiB) never costs the agent its
// connection, whether the broker drops it (mosquitto honours the client's maximum) or passes it
// on (ejabberd does not): the agent stays connected, takes no task from it, and runs the next
// task.
TEST_P(OnBroker, OversizedPublicationLeavesTheAgentConnected) {
  auto bed = Bed::Start(GetParam(), {.cipher = true});
  ASSERT_TRUE(bed);
  const int lost_before = Count(bed->AgentLog(), "client error:");
  bed->PublishRaw("m-oversize", 65 * kMiB);
  SimRun r = bed->h->Send("SCRIPT", ScriptBody("echo after"), "--message-id m-after", 60);
  ASSERT_EQ(r.status, 0) << r.err << bed->h->AgentOutput() << bed->BrokerLog();
  EXPECT_EQ(ResultOf(r)["data"]["stdout"], "after\n");
  EXPECT_TRUE(bed->h->AgentAlive()) << bed->h->AgentOutput();
  EXPECT_EQ(Count(bed->AgentLog(), "client error:"), lost_before) << bed->h->AgentOutput();
  // Nothing of it was recorded as a task: its message ID is still free for a real one.
  SimRun again = bed->h->Send("SCRIPT", ScriptBody("echo real"), "--message-id m-oversize", 60);
  ASSERT_EQ(again.status, 0) << again.err << bed->h->AgentOutput();
  EXPECT_EQ(ResultOf(again)["data"]["stdout"], "real\n");
}

INSTANTIATE_TEST_SUITE_P(Brokers, OnBroker,
                         ::testing::Values(Broker::kMosquitto, Broker::kEjabberd,
                                           Broker::kEjabberdCluster),
                         [](const auto& info) { return Name(info.param); });

// On a cluster a session lives on the node that holds the connection: a task published through
// the other node while the agent's node is down is gone with that node's sessions.
// A server that sends again what got no answer still gets its result once the agent is back.
TEST(EjabberdCluster, TaskLostWhileTheAgentsNodeIsDownArrivesWhenTheServerSendsItAgain) {
  auto bed = Bed::Start(Broker::kEjabberdCluster, {.cipher = true});
  ASSERT_TRUE(bed);
  bed->StopAgentNode();
  const fs::path sim_err = bed->h->scratch().parent_path() / "sim.err";
  std::filesystem::remove(sim_err);
  auto pending = std::async(std::launch::async, [&] {
    return bed->h->Send("SCRIPT", ScriptBody("echo resent"),
                        "--message-id m-resend --resend-after 2", 90);
  });
  // The first publication went through node 1 while the agent's node was down: refused for
  // want of a subscriber, or taken and never delivered.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string err = ReadFile(sim_err);
        return err.find("task publication failed") != std::string::npos ||
               err.find("sent m-resend to") != std::string::npos;
      },
      30s))
      << ReadFile(sim_err);
  bed->StartAgentNode();
  SimRun r = pending.get();
  ASSERT_EQ(r.status, 0) << r.err << bed->h->AgentOutput() << bed->BrokerLog();
  EXPECT_EQ(ResultOf(r)["data"]["stdout"], "resent\n");
  EXPECT_NE(r.err.find("sent m-resend again"), std::string::npos) << r.err;
}

// TLS with user and password end to end: the agent and the simulator both check the node's
// certificate against the fixture's CA.
TEST(EjabberdTls, ScriptRoundTripOverTls) {
  for (Broker kind : {Broker::kEjabberd, Broker::kEjabberdCluster}) {
    SCOPED_TRACE(Name(kind));
    auto bed = Bed::Start(kind, {.cipher = true}, /*tls=*/true);
    ASSERT_TRUE(bed);
    SimRun r = bed->h->Send("SCRIPT", ScriptBody("echo tls"), "--message-id m-tls");
    ASSERT_EQ(r.status, 0) << r.err << bed->h->AgentOutput() << bed->BrokerLog();
    EXPECT_EQ(ResultOf(r)["data"]["stdout"], "tls\n");
  }
}

// ejabberd refuses what mosquitto may allow: no anonymous access and no wrong password; and a
// TLS node's certificate must chain to the CA the simulator is given. The simulator says so at
// once instead of waiting for a result.
TEST(EjabberdAccess, SimulatorConnectsOnlyWithValidCredentialsAndATrustedCertificate) {
  auto c = EjabberdCluster::Start({.nodes = 1, .users = {{kServerUser, kServerPassword}}});
  ASSERT_TRUE(c.ok()) << c.error().text();
  const std::string good = fmt::format("--user {} --password {}", kServerUser, kServerPassword);
  struct Case {
    const char* name;
    std::string broker, args;
    int status;  // 3: connected, the task went out and nobody acknowledged it
  };
  const Case cases[] = {
      {"anonymous", (*c)->uri(0), "", 1},
      {"wrong password", (*c)->uri(0), "--user server --password x", 1},
      {"right password", (*c)->uri(0), good, 3},
      {"TLS, certificate not trusted", (*c)->tls_uri(0), good, 1},
      {"TLS with the CA", (*c)->tls_uri(0), good + " --ca-file " + (*c)->ca_file(), 3},
      {"CA file on a plain connection", (*c)->uri(0), good + " --ca-file " + (*c)->ca_file(), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string cmd = fmt::format(
        "SSL_CERT_FILE=/dev/null SSL_CERT_DIR=/nonexistent {} send --broker {} --uuid nobody "
        "--type SCRIPT --body '{{}}' --timeout 1 {} 2>&1",
        OSKA_SIM_BIN, k.broker, k.args);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, k.status) << out;
    if (k.status == 1) {
      EXPECT_NE(out.find("oska-sim: "), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace oska::testing
