// The broker session against a real mosquitto broker.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/random.h"
#include "config/options.h"
#include "mqtt/run.h"
#include "support/log_capture.h"
#include "support/mosquitto_fixture.h"
#include "support/server_side.h"

namespace oska::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::MosquittoOptions;

// Upper bound for each wait on the broker, the server-side client and futures, so a hang fails the
// test instead of blocking it.
constexpr auto kWait = seconds(15);

// On failure this records a non-fatal failure and returns null, so the caller's
// ASSERT_TRUE(broker) ends the test.
std::unique_ptr<MosquittoBroker> StartBroker(MosquittoOptions options = {}) {
  auto broker = MosquittoBroker::Start(std::move(options));
  if (!broker.ok()) {
    ADD_FAILURE() << broker.error().text();
    return nullptr;
  }
  return std::move(*broker);
}

// An empty uuid makes the session generate a client ID; SubQos 1 shows up as "(QoS 1)" in the
// broker's subscription log lines, and CleanStart true as "c1" in its connect line.
config::AgentConfig ConfigFor(const MosquittoBroker& broker, const std::string& uuid = "") {
  config::AgentConfig c;
  c.Base = std::make_shared<config::Base>();
  c.Base->UUID = uuid;
  c.Mqtt = std::make_shared<config::Mqtt>();
  c.Mqtt->Transport = "tcp";
  c.Mqtt->Host = broker.host();
  c.Mqtt->Port = std::to_string(broker.port());
  c.Mqtt->SubQos = 1;
  c.Mqtt->CleanStart = true;
  return c;
}

// Short back-off so that reconnect tests take moments, not the production 5 s and more.
RunOptions FastOptions(base::Random& random) {
  RunOptions o;
  o.random = &random;
  // Delays of at most 400 ms, so a test sees several attempts within a second or two.
  o.backoff = BackoffPolicy{milliseconds(100), milliseconds(200), milliseconds(400)};
  o.subscribe_pause = milliseconds(50);
  return o;
}

// The server side: a plain client that publishes to the agent's topic.
base::Status ServerPublish(const MosquittoBroker& broker, const std::string& topic,
                           const std::string& payload, const UserProperties& props = {}) {
  // Connects as a separate client named "test-server"; every step waits at most kWait, and library
  // exceptions become error statuses instead of escaping into the test.
  try {
    ::mqtt::async_client client(broker.uri(), "test-server", ::mqtt::create_options(MQTTVERSION_5),
                                nullptr);
    ::mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_5);
    opts.set_clean_start(true);
    if (!client.connect(std::move(opts))->wait_for(kWait)) return base::Error("connect timed out");
    auto msg = ::mqtt::make_message(topic, payload.data(), payload.size(), 1, false);
    ::mqtt::properties p;
    // Each pair becomes its own user property in the given order, so duplicate keys such as two
    // "tag" entries both reach the agent.
    for (const auto& [k, v] : props) p.add(::mqtt::property(::mqtt::property::USER_PROPERTY, k, v));
    msg->set_properties(p);
    if (!client.publish(msg)->wait_for(kWait)) return base::Error("publish timed out");
    client.disconnect()->wait_for(kWait);
  } catch (const ::mqtt::exception& e) {
    return base::Error(e.what());
  }
  return base::Ok();
}

// "New client connected from 127.0.0.1:N as ID (p5, c1, k20)." lines of one client.
std::vector<std::string> ConnectLines(const MosquittoBroker& broker, const std::string& id) {
  std::vector<std::string> out;
  const std::string log = broker.Log();
  // The ID is placed into the pattern unescaped, so callers must escape regex characters, as
  // "agent\\+acl" does below.
  std::regex re("New client connected from [^ ]+ as " + id + " \\(([^)]*)\\)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the broker's flags text, for example "p5, c1, k20": protocol 5, clean start on,
    // keep-alive 20 s.
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(SessionTest, GeneratedIdDefaultsAndUserPropertiesInOrder) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  LogCapture capture;
  base::SeededRandom random(1);
  const config::AgentConfig config = ConfigFor(*broker);  // agent_uuid, keep-alive, expiry: 0

  auto result = mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(),
                          FastOptions(random));
  ASSERT_TRUE(result.ok()) << result.error().text();
  const std::string id = result->session->client_id();
  // Here the generated ID's pattern allows any leading character; the tighter [0-7] check lives in
  // the ULID unit test.
  EXPECT_TRUE(std::regex_match(id, std::regex("client_[0-9A-HJKMNP-TV-Z]{26}"))) << id;
  EXPECT_TRUE(result->session->Connected());

  const auto connects = ConnectLines(*broker, id);
  ASSERT_EQ(connects.size(), 1u) << broker->Log();
  // One connect line only: the session connected at the first attempt, with keep-alive 20 s
  // although the config leaves keep-alive at 0.
  EXPECT_EQ(connects[0], "p5, c1, k20");
  EXPECT_TRUE(broker->WaitForLog("agent/" + id + " (QoS 1)")) << broker->Log();
  EXPECT_EQ(capture.WithPrefix("mqtt connection is up and running").size(), 1u);

  testing::Inbox inbox{/*keep_retained=*/true};
  result->router->RegisterHandler("agent/" + id, inbox.handler());
  // "tag" appears twice on purpose: the list must arrive whole and in order, and UserProperty then
  // returns the first value, "x".
  const UserProperties props = {{"ACK", "0"}, {"tag", "x"}, {"tag", "y"}, {"messageId", "m1"}};
  ASSERT_TRUE(ServerPublish(*broker, "agent/" + id, "payload", props).ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  const Publication got = inbox.All()[0];
  EXPECT_EQ(got.topic, "agent/" + id);
  EXPECT_EQ(*got.payload, "payload");
  EXPECT_EQ(got.qos, 1);
  EXPECT_EQ(got.properties.user_properties, props);
  EXPECT_EQ(got.properties.UserProperty("tag"), "x");

  // The session publishes with the broker's answer, and refuses once it is stopped.
  Publication out;
  out.topic = "server/return";
  out.qos = 1;
  out.payload = std::make_shared<const std::string>("result");
  out.properties.user_properties = {{"ACK", "0"}};
  // With QoS 1 the session waits for the broker's acknowledgement and returns its reason code, 0
  // for success.
  auto published = result->session->Publish(base::Context::Background(), out);
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(published->reason_code, 0);

  ASSERT_TRUE(result->session->Disconnect(base::Context::Background()).ok());
  EXPECT_TRUE(broker->WaitForLog("Client " + id + " disconnected.")) << broker->Log();
  // After Disconnect the session refuses to publish instead of reconnecting.
  EXPECT_FALSE(result->session->Publish(base::Context::Background(), out).ok());
}

TEST(SessionTest, BrokerRestartReconnectsWithoutCleanStartAndSubscribesAgain) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  LogCapture capture;
  base::SeededRandom random(2);
  const config::AgentConfig config = ConfigFor(*broker, "agent-restart");  // clean start on

  auto result = mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(),
                          FastOptions(random));
  ASSERT_TRUE(result.ok()) << result.error().text();
  testing::Inbox inbox{/*keep_retained=*/true};
  result->router->RegisterHandler("agent/agent-restart", inbox.handler());

  // The broker drops the connection; the test waits for the second subscription log line, which
  // proves the session reconnected and subscribed again on its own.
  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(broker->WaitForLog("agent/agent-restart (QoS 1)", 2)) << broker->Log();
  const auto connects = ConnectLines(*broker, "agent-restart");
  ASSERT_EQ(connects.size(), 2u) << broker->Log();
  EXPECT_EQ(connects[0], "p5, c1, k20");
  // The first connect asks for a clean start as configured; the reconnect turns it off (c0) so the
  // broker may keep the session.
  EXPECT_EQ(connects[1], "p5, c0, k20");
  ASSERT_TRUE(capture.WaitFor("mqtt connection is up and running", 2));
  // The lost connection is reported through a "client error: " line.
  EXPECT_FALSE(capture.WithPrefix("client error: ").empty());

  ASSERT_TRUE(ServerPublish(*broker, "agent/agent-restart", "after").ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(*inbox.All()[0].payload, "after");
}

TEST(SessionTest, SessionKeptAcrossReconnection) {
  MosquittoOptions options;
  // Persistence lets the broker keep the stored session across its own stop and restart.
  options.persistence = true;
  auto broker = StartBroker(options);
  ASSERT_TRUE(broker);
  LogCapture capture;
  base::SeededRandom random(2);
  // The broker keeps only sessions that did not ask for a clean start; mqtt_session_expiry
  // stays 0 so the session lives on the default 60 s.
  config::AgentConfig config = ConfigFor(*broker, "agent-away");
  config.Mqtt->CleanStart = false;
  RunOptions run_options = FastOptions(random);
  // Long enough for the test to publish while the agent waits to retry.
  run_options.backoff = BackoffPolicy{milliseconds(1500), milliseconds(2000), milliseconds(2000)};

  auto result =
      mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(), run_options);
  ASSERT_TRUE(result.ok()) << result.error().text();
  testing::Inbox inbox{/*keep_retained=*/true};
  result->router->RegisterHandler("agent/agent-away", inbox.handler());

  ASSERT_TRUE(broker->Stop().ok());
  // The immediate attempt after the loss fails; the next one waits for the back-off.
  ASSERT_TRUE(capture.WaitFor("error whilst attempting connection: ")) << broker->Log();
  ASSERT_TRUE(broker->Restart().ok());
  // The failed attempt has been logged and the back-off has not yet run out, so the agent must not
  // be connected when the test publishes.
  ASSERT_FALSE(result->session->Connected());
  // Queued by the broker for the stored session while the agent is away.
  ASSERT_TRUE(ServerPublish(*broker, "agent/agent-away", "while away").ok());
  ASSERT_TRUE(inbox.WaitFor(1)) << broker->Log();
  EXPECT_EQ(*inbox.All()[0].payload, "while away");
  // The first number in the broker's CONNACK line is the session-present flag: 1 shows the stored
  // session was resumed, which is how the message queued while away got delivered.
  EXPECT_TRUE(broker->WaitForLog("Sending CONNACK to agent-away (1, 0)")) << broker->Log();
}

TEST(SessionTest, BrokerDownAtStartRetriesUntilItComesUp) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  ASSERT_TRUE(broker->Stop().ok());
  LogCapture capture;
  base::SeededRandom random(3);
  const config::AgentConfig config = ConfigFor(*broker, "agent-late");

  // Run blocks until the first connection succeeds, so it runs on another thread while the test
  // watches its attempts.
  auto run = std::async(std::launch::async, [&] {
    return mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(),
                     FastOptions(random));
  });
  ASSERT_TRUE(capture.WaitFor("error whilst attempting connection: ", 3));
  // Three failures so far, and Run is still waiting rather than giving up.
  EXPECT_EQ(run.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(broker->Restart().ok());
  // Once the broker is back, Run returns within the next short back-off.
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->session->Connected());
}

TEST(SessionTest, CancellationEndsTheWaitWithTheContextError) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  ASSERT_TRUE(broker->Stop().ok());
  LogCapture capture;
  base::SeededRandom random(4);
  const config::AgentConfig config = ConfigFor(*broker, "agent-cancel");
  // The context is copied into the lambda; cancel() is called from the test thread while Run waits
  // between attempts.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());

  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return mqtt::Run(ctx, "agent.yaml", config, capture.logger(), FastOptions(random));
  });
  ASSERT_TRUE(capture.WaitFor("error whilst attempting connection: "));
  cancel();
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result.ok());
  // Cancellation ends Run with the context's own error text, not the last connection error.
  EXPECT_EQ(result.error().text(), "context canceled");
}

TEST(SessionTest, UnsupportedSchemeFailsEveryAttempt) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  LogCapture capture;
  base::SeededRandom random(5);
  config::AgentConfig config = ConfigFor(*broker, "agent-scheme");
  // The resulting URL has the quic scheme, which parses but maps to no client URI, so every
  // attempt fails before reaching the broker.
  config.Mqtt->Transport = "quic";
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), seconds(2));

  auto result = mqtt::Run(ctx, "agent.yaml", config, capture.logger(), FastOptions(random));
  ASSERT_FALSE(result.ok());
  // Run keeps retrying an unsupported scheme until the 2 s deadline; with back-off of at most 400
  // ms at least two attempts are logged.
  EXPECT_EQ(result.error().text(), "context deadline exceeded");
  const auto errors = capture.WithPrefix("error whilst attempting connection: ");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0].message,
            "error whilst attempting connection: unsupported scheme (quic) user in url quic://" +
                broker->host() + ":" + std::to_string(broker->port()));
  // Zero connect lines: no attempt ever reached the broker.
  EXPECT_EQ(ConnectLines(*broker, "agent-scheme").size(), 0u);

  // An unparsable URL is an error at once.
  config.Mqtt->Transport = "";
  // With an empty transport the URL starts with "://" and fails to parse, which Run reports at
  // once instead of retrying.
  auto bad = mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(),
                       FastOptions(random));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("missing protocol scheme"), std::string::npos);
}

TEST(SessionTest, CredentialsAgainstPasswordBroker) {
  MosquittoOptions options;
  options.users = {{"agent", "s3cret"}};
  auto broker = StartBroker(options);
  ASSERT_TRUE(broker);

  struct Row {
    std::string name;
    // The password as configured; the decrypt_password callback stands in for the cipher and
    // returns the row's result.
    std::string pass_word;                // as configured (encrypted)
    base::Result<std::string> decrypted;  // what the cipher gives
    std::string want_error;               // empty: connects
    bool want_decrypt;
  };
  // A wrong password is refused by the broker and retried until the 2 s deadline; a decrypt error
  // ends Run with the cipher's text and no connection attempt; an empty password skips decryption
  // and sends no credentials.
  const std::vector<Row> rows = {
      {"right", "ENC(right)", std::string("s3cret"), "", true},
      {"wrong", "ENC(wrong)", std::string("guess"), "context deadline exceeded", true},
      {"undecryptable", "garbage", base::Error("bad padding"), "bad padding", true},
      // No password: no credentials at all, so the broker refuses the anonymous client.
      {"no password", "", std::string("unused"), "context deadline exceeded", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    base::SeededRandom random(6);
    config::AgentConfig config =
        ConfigFor(*broker, "agent-cred-" + std::to_string(&row - &rows[0]));
    config.Mqtt->UserName = "agent";
    config.Mqtt->PassWord = row.pass_word;
    std::vector<std::string> decrypted;
    RunOptions run_options = FastOptions(random);
    run_options.decrypt_password = [&](const std::string& enc) {
      decrypted.push_back(enc);
      return row.decrypted;
    };
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), seconds(2));
    auto result = mqtt::Run(ctx, "agent.yaml", config, capture.logger(), run_options);

    // Decryption runs once per Run, not once per attempt, and only when a password is configured.
    EXPECT_EQ(decrypted.size(), row.want_decrypt ? 1u : 0u);
    if (row.want_decrypt && !decrypted.empty()) {
      EXPECT_EQ(decrypted[0], row.pass_word);
    }
    const auto lines = ConnectLines(*broker, config.Base->UUID);
    if (row.want_error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_TRUE(result->session->Connected());
      ASSERT_EQ(lines.size(), 1u);
      // The broker's connect line also shows the user name sent.
      EXPECT_EQ(lines[0], "p5, c1, k20, u'agent'");
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), row.want_error);
    EXPECT_TRUE(lines.empty());
    if (row.name == "undecryptable") {
      // A decrypt failure is logged once with the cipher's error, and no connection attempt is
      // made or logged.
      EXPECT_EQ(capture.WithPrefix("mqtt密码解密失败:bad padding").size(), 1u);
      EXPECT_TRUE(capture.WithPrefix("error whilst attempting connection").empty());
    } else {
      EXPECT_FALSE(capture.WithPrefix("error whilst attempting connection: ").empty());
    }
    // No log line may contain either decrypted password, whether it was accepted or refused.
    for (const auto& e : capture.Entries()) {
      EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("guess"), std::string::npos) << e.message;
    }
  }
}

TEST(SessionTest, RefusedSubscriptionStopsTheSession) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  LogCapture capture;
  base::SeededRandom random(7);
  // A client ID with a wildcard makes the agent's topic an invalid filter, which the broker
  // refuses.
  const config::AgentConfig config = ConfigFor(*broker, "agent+acl");

  auto result = mqtt::Run(base::Context::Background(), "agent.yaml", config, capture.logger(),
                          FastOptions(random));
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The refused subscription is logged once with its reason, and the session then stops retrying
  // ("mqtt retry failed" once).
  const auto failed = capture.WithPrefix("failed to subscribe (");
  ASSERT_EQ(failed.size(), 1u) << broker->Log();
  EXPECT_NE(failed[0].message.find("). This is likely to mean no messages will be received."),
            std::string::npos);
  EXPECT_EQ(capture.WithPrefix("mqtt retry failed").size(), 1u) << broker->Log();
  // Stopped for good: no further attempts, and publishing fails.
  EXPECT_FALSE(result->session->Connected());
  // Disconnect still succeeds on a session that has already stopped.
  ASSERT_TRUE(result->session->Disconnect(base::Context::Background()).ok());
  // The '+' is escaped for the regex in ConnectLines; one connect line shows the session connected
  // once and never tried again.
  EXPECT_EQ(ConnectLines(*broker, "agent\\+acl").size(), 1u) << broker->Log();
  Publication out;
  out.topic = "server/return";
  EXPECT_FALSE(result->session->Publish(base::Context::Background(), out).ok());
}

TEST(SessionTest, ClientTraceReachesTheLoggerWithAdapterField) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  LogCapture capture;
  base::SeededRandom random(8);
  auto result = mqtt::Run(base::Context::Background(), "agent.yaml",
                          ConfigFor(*broker, "agent-trace"), capture.logger(), FastOptions(random));
  ASSERT_TRUE(result.ok()) << result.error().text();
  bool found = false;
  for (const auto& e : capture.Entries()) {
    const std::string* adapter = e.Find("adapter");
    // The client library's own trace lines reach the logger at debug level and carry the "adapter"
    // = "mqtt" field.
    if (adapter != nullptr && *adapter == "mqtt" && e.level == log::Level::kDebug) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace oska::mqtt
