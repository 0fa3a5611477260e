// Envelope decoding and building, the handler registry, the pool monitor rule and the
// dispatcher's argument check: everything of intake that needs no broker.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "msg/event/event.h"
#include "msg/event/handlers/handlers.h"
#include "msg/pool/distribute.h"
#include "support/handler_kit.h"
#include "support/log_capture.h"
#include "utils/envelope.h"
#include "utils/unicode.h"

namespace oska::pool {
namespace {

using testing::LogCapture;

// Builds a publication with a fixed topic and payload whose only properties are the given user
// properties. The decode tests compare each record's Request against this exact pointer.
types::PublishPtr PublicationWith(types::UserProperties user) {
  auto properties = std::make_shared<types::PublishProperties>();
  properties->User = std::move(user);
  auto p = std::make_shared<types::Publish>();
  p->Topic = "agent/u1";
  p->Payload = "payload";
  p->Properties = std::move(properties);
  return p;
}

// An envelope whose length field counts the body's characters.
std::string Env(const char* type, const std::string& body, const std::string& tail = "") {
  // Writes an eight-digit zero-padded length, counted in decoded characters rather than bytes,
  // then the type, the body and an optional tail. For example, the 15-character body
  // {"messageId":1} gets the prefix 00000015.
  return fmt::format("{:08}{}{}{}", utils::DecodeUtf8(body).size(), type, body, tail);
}

// One row of the decode table. The fields from length to id are checked only when decodes is true,
// and logs_error only when it is false.
struct DecodeCase {
  const char* name;
  std::string plaintext;
  bool decodes;
  std::int64_t length = 0;
  std::int64_t type = 0;
  std::string body;
  std::string id;
  bool logs_error = false;
};

TEST(GetMsgType, DecodesOnlyWellFormedEnvelopes) {
  // 26 characters, 46 bytes: the Chinese text takes three bytes a character.
  const std::string chinese_body = R"({"messageId":"消息一二三四五六七八"})";
  // The first twelve characters are the length and then the type. Text after the counted body is
  // ignored. A length given in bytes (46) instead of characters (26) overruns the input, so that
  // row yields nothing. Only the three rows with logs_error set must log at error level; the other
  // failures must stay silent.
  const std::vector<DecodeCase> cases = {
      {"body with trailing text", "000000170004{\"messageId\":\"a\"}trailing", true, 17, 4,
       R"({"messageId":"a"})", "a"},
      {"length counts characters", "000000260006" + chinese_body + "tail", true, 26, 6,
       chinese_body, "消息一二三四五六七八"},
      {"length in bytes is too long", "000000460006" + chinese_body, false},
      {"numeric messageId", Env("0004", R"({"messageId":1})"), false},
      {"messageId not at the top level", Env("0004", R"({"x":{"messageId":"a"}})"), false},
      {"body not an object", Env("0004", R"(["a"])"), false},
      {"body not JSON", Env("0004", "{abc}"), false},
      {"negative type", Env("-001", R"({"messageId":"n"})"), true, 17, -1, R"({"messageId":"n"})",
       "n"},
      {"shorter than L + 12", "000000170004{\"messageId\":\"a\"", false},
      {"Arabic-Indic digit in the prefix", "0000001\u06670004{\"messageId\":\"a\"}", false, 0, 0,
       "", "", true},
      {"letter in the prefix", "0000001x0004{\"messageId\":\"a\"}", false},
      {"type not a number", "0000001700x4{\"messageId\":\"a\"}", false, 0, 0, "", "", true},
      {"only the length", "00000017", false, 0, 0, "", "", true},
      {"empty", "", false},
      {"garbage bytes", std::string("\xff\xfe\x00\x01garbage", 11), false},
      {"zero-length body", "000000000004", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's error entries out of the next case's check.
    LogCapture capture;
    // The Ack comes from these user properties. MsgKey comes from the body's messageId, never from
    // the wire-level messageId, as the expected ids show.
    auto publication = PublicationWith({{"ACK", "0"}, {"messageId", "wire-id"}});
    auto records = utils::GetMsgType(c.plaintext, publication, capture.logger());
    if (!c.decodes) {
      EXPECT_TRUE(records.empty());
      bool logged_error = false;
      // Only entries at error level count; lower levels do not set the flag.
      for (const auto& e : capture.Entries()) logged_error |= e.level == log::Level::kError;
      EXPECT_EQ(logged_error, c.logs_error);
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.Length, c.length);
    EXPECT_EQ(r.MsgType, c.type);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.MsgKey, c.id);
    // Ack is read from the publication's user properties, while Length, MsgType, Body and MsgKey
    // come from the envelope itself.
    EXPECT_EQ(r.Ack, "0");
    // The record holds the same publication pointer that was passed in, and it starts at MSG_INIT
    // with no retries and priority 0.
    EXPECT_EQ(r.Request, publication);
    EXPECT_EQ(r.State, types::MSG_INIT);
    EXPECT_EQ(r.RetryCount, 0);
    EXPECT_EQ(r.Priority, 0);
  }
}

// Without a publication, an envelope that decodes in the table above produces no record.
TEST(GetMsgType, NoPublicationNoRecord) {
  LogCapture capture;
  EXPECT_TRUE(
      utils::GetMsgType("000000170004{\"messageId\":\"a\"}", nullptr, capture.logger()).empty());
}

TEST(GetMsgType, TruncatedUtf8CountsAsCharactersAndNeverThrows) {
  LogCapture capture;
  auto publication = PublicationWith({});
  // Every prefix of a valid envelope, cut inside multi-byte characters too.
  const std::string full = "000000260006{\"messageId\":\"消息一二三四五六七八\"}";
  // The loop runs up to and including the full length. The prefix announces 26 characters, so only
  // the complete string holds a whole body. Every shorter cut must yield no record, including cuts
  // in the middle of a three-byte character.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    auto records = utils::GetMsgType(full.substr(0, n), publication, capture.logger());
    // Streams n so that a failure names the cut that broke.
    EXPECT_EQ(records.size(), n == full.size() ? 1u : 0u) << n;
  }
}

TEST(IsDigit, UnicodeDecimalDigits) {
  struct Case {
    std::u32string text;
    bool digits;
  };
  // Decimal digits from any script count, including Arabic-Indic, fullwidth and mathematical
  // forms. The empty string, mixed text and numeric characters that are not decimal digits do not.
  const std::vector<Case> cases = {
      {U"0123456789", true},
      {U"\u0660\u0669", true},
      {U"\uFF11\uFF12", true},
      {U"\U0001D7CE", true},
      {U"", false},
      {U"12a", false},
      {U"\u00B2", false},  // superscript two is a number, not a decimal digit
      {U"\u2160", false},  // Roman numeral one
  };
  for (const auto& c : cases) {
    // The text is encoded back to UTF-8 so that a failing case prints readably.
    EXPECT_EQ(utils::isDigit(c.text), c.digits) << utils::EncodeUtf8(c.text);
  }
}

TEST(MaskEnvelope, HidesSecretsAndUnparsedBodies) {
  const std::string body =
      R"({"messageId":"m","user":"u","password":"c2VjcmV0","nested":{"Token":"t"}})";
  // The masked form replaces the body with its character count (73 here) and its top-level keys in
  // order, leaving out nested keys such as Token. It also drops the tail.
  const std::string masked =
      utils::MaskEnvelope(fmt::format("{:08}0016{}tail", utils::DecodeUtf8(body).size(), body));
  EXPECT_EQ(masked.find("c2VjcmV0"), std::string::npos) << masked;
  // The nested value under a differently cased key is hidden too.
  EXPECT_EQ(masked.find("\"t\""), std::string::npos) << masked;
  // The user value is hidden as well, not only password-like fields.
  EXPECT_EQ(masked.find(R"("u")"), std::string::npos) << masked;
  EXPECT_NE(masked.find("<object body of 73 characters, keys: messageId, user, password, nested>"),
            std::string::npos)
      << masked;
  EXPECT_EQ(masked.find("tail"), std::string::npos) << masked;

  // A body that does not parse as JSON, and then plain text with no envelope at all, must still
  // not reveal the value that follows password.
  const std::string raw = "000000200016{password:hunter2 bad}";
  EXPECT_EQ(utils::MaskEnvelope(raw).find("hunter2"), std::string::npos);
  EXPECT_EQ(utils::MaskEnvelope("password=hunter2").find("hunter2"), std::string::npos);
}

TEST(Envelope, TaskAckAndResultEnvelope) {
  // An ack has an empty payload and carries ACK 1, the message id and the uuid, in that order.
  // Topic, QoS and retain are taken from the arguments.
  auto ack = utils::BuildTaskAck("server/return", 2, true, "m1", "u1");
  EXPECT_EQ(ack.Topic, "server/return");
  EXPECT_EQ(ack.QoS, 2);
  EXPECT_TRUE(ack.Retain);
  EXPECT_TRUE(ack.Payload.empty());
  EXPECT_EQ(ack.Properties->User,
            (types::UserProperties{{"ACK", "1"}, {"messageId", "m1"}, {"uuid", "u1"}}));

  types::Publish shard;
  shard.Topic = "server/return";
  shard.QoS = 0;
  shard.Retain = false;
  shard.Payload = "cipher";
  auto properties = std::make_shared<types::PublishProperties>();
  // Out of order, with one missing and an extra key; the envelope fixes the order.
  properties->User = {{"tag", "t"}, {"seq", "2"}, {"uuid", "u1"}, {"other", "x"}, {"sign", "9"}};
  shard.Properties = properties;
  // Response keeps the shard's topic and payload but always sets QoS 1 and retain, whatever the
  // shard had. It emits seven keys in a fixed order: ACK 0, messageId, uuid, seq, tag, sign and
  // total. A missing key becomes empty and an unknown key such as other is dropped.
  auto out = utils::Response("m1", shard);
  EXPECT_EQ(out.Topic, "server/return");
  EXPECT_EQ(out.QoS, 1);
  EXPECT_TRUE(out.Retain);
  EXPECT_EQ(out.Payload, "cipher");
  EXPECT_EQ(out.Properties->User, (types::UserProperties{{"ACK", "0"},
                                                         {"messageId", "m1"},
                                                         {"uuid", "u1"},
                                                         {"seq", "2"},
                                                         {"tag", "t"},
                                                         {"sign", "9"},
                                                         {"total", ""}}));

  types::Publish bare;
  // A default publication with no properties at all still gets all seven keys.
  EXPECT_EQ(utils::Response("m2", bare).Properties->User.size(), 7u);
}

TEST(Conversion, ReceivedPublicationToRecordAndBack) {
  // A null input gives a null result rather than an empty publish.
  EXPECT_EQ(ToPublish(nullptr), nullptr);
  mqtt::Publication p;
  p.packet_id = 7;
  p.qos = 1;
  p.retain = true;
  p.topic = "agent/u1";
  // The embedded NUL shows that the payload keeps its full three bytes in both directions.
  p.payload = std::make_shared<const std::string>(std::string("a\0b", 3));
  p.properties.content_type = "text/plain";
  p.properties.correlation_data = "corr";
  p.properties.response_topic = "r";
  p.properties.message_expiry = 60;
  p.properties.payload_format = 1;
  p.properties.subscription_identifier = 3;
  p.properties.topic_alias = 4;
  // The duplicate tag keys and their order must survive the conversion and the round trip.
  p.properties.user_properties = {{"tag", "a"}, {"ACK", "0"}, {"tag", "b"}};
  auto r = ToPublish(&p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->PacketID, 7);
  EXPECT_EQ(r->QoS, 1);
  EXPECT_TRUE(r->Retain);
  EXPECT_EQ(r->Topic, "agent/u1");
  EXPECT_EQ(r->Payload, std::string("a\0b", 3));
  EXPECT_EQ(r->Properties->ContentType, "text/plain");
  EXPECT_EQ(r->Properties->CorrelationData, "corr");
  EXPECT_EQ(r->Properties->ResponseTopic, "r");
  EXPECT_EQ(r->Properties->MessageExpiry, 60u);
  EXPECT_EQ(r->Properties->PayloadFormat, 1);
  EXPECT_EQ(r->Properties->SubscriptionIdentifier, 3);
  EXPECT_EQ(r->Properties->TopicAlias, 4);
  EXPECT_EQ(r->Properties->User, (types::UserProperties{{"tag", "a"}, {"ACK", "0"}, {"tag", "b"}}));

  // Converting back must give the same topic, payload bytes and user properties.
  auto back = ToPublication(*r);
  EXPECT_EQ(back.topic, "agent/u1");
  EXPECT_EQ(*back.payload, std::string("a\0b", 3));
  EXPECT_EQ(back.properties.user_properties, p.properties.user_properties);
}

TEST(MonitorTarget, TunesAsSpecifiedByCapacityAndOverloads) {
  struct Case {
    int capacity;
    std::uint64_t overloads;
    std::optional<int> target;
  };
  // With a capacity above 200, the target is 200 whatever the overload count. At 200 or below,
  // more than 20 overloads raise the capacity by 2 (100 gives 102), while 1 to 20 overloads give
  // no target. With zero overloads, 104 to 102 drop by one, and 101 or below give no target.
  const std::vector<Case> cases = {
      {230, 0, 200},          {230, 50, 200},         {201, 5, 200},
      {200, 21, 202},         {100, 21, 102},         {100, 20, std::nullopt},
      {100, 1, std::nullopt}, {150, 3, std::nullopt}, {104, 0, 103},
      {103, 0, 102},          {102, 0, 101},          {101, 0, std::nullopt},
      {100, 0, std::nullopt}, {50, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MonitorTarget(c.capacity, c.overloads), c.target)
        << "capacity " << c.capacity << " overloads " << c.overloads;
  }
}

TEST(Registry, HoldsTheListedHandlersAndNothingElse) {
  testing::HandlerKit kit;
  event::HandlerDeps deps = kit.Deps();
  // Without a pool, nothing is registered at all.
  deps.pool = nullptr;
  EXPECT_TRUE(registerHandler(deps).empty());

  auto registry = registerHandler(kit.Deps());
  // There is one registry entry per factory row, so no code outside the factory list is
  // registered.
  EXPECT_EQ(registry.size(), event::handlers::HandlerFactories().size());
  int non_bare = 0;
  for (const auto& row : event::handlers::HandlerFactories()) {
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(event::IsSupportedType(row.code));
    ASSERT_TRUE(registry.count(row.code));
    EXPECT_NE(registry.at(row.code), nullptr);
    // Bare rows do not read the pool capacity, so they are left out of the count of monitor
    // passes.
    non_bare += row.bare ? 0 : 1;
  }
  // One monitor pass per handler that carries the capacity.
  EXPECT_EQ(kit.pool.cap_reads(), non_bare);
  // These codes must stay unregistered.
  for (std::int64_t code : {0, 1, 17, 22, 24, 30, 38}) EXPECT_EQ(registry.count(code), 0u) << code;
}

TEST(NewDistribute, NegativeCapacityOpensNothing) {
  LogCapture capture;
  std::atomic<int> opened{0};
  Hooks hooks;
  // Both hooks count any attempt to open the store or start a session. A negative channel size
  // must be rejected before either of them runs.
  hooks.open_store = [&](const std::string&,
                         const log::Logger&) -> base::Result<std::shared_ptr<store::Service>> {
    ++opened;
    return base::Error("must not be opened");
  };
  hooks.run_session = [&](const base::ContextPtr&, const std::string&, const config::AgentConfig&,
                          const log::Logger&) -> base::Result<mqtt::RunResult> {
    ++opened;
    return base::Error("must not be started");
  };
  config::AgentOptions options;
  auto d = Distribute::newDistribute(base::Context::Background(), -1, "agent.yaml", options,
                                     capture.logger(), nullptr, hooks);
  ASSERT_FALSE(d.ok());
  // The error names the parameter and the rejected value.
  EXPECT_EQ(d.error().text(), "invalid parameters: msgChSize=-1");
  EXPECT_EQ(opened.load(), 0);
}

TEST(NewDistribute, StoreFailureIsLoggedAndReturned) {
  LogCapture capture;
  Hooks hooks;
  hooks.open_store = [](const std::string&,
                        const log::Logger&) -> base::Result<std::shared_ptr<store::Service>> {
    return base::Error("disk gone");
  };
  bool started = false;
  hooks.run_session = [&](const base::ContextPtr&, const std::string&, const config::AgentConfig&,
                          const log::Logger&) -> base::Result<mqtt::RunResult> {
    started = true;
    return base::Error("x");
  };
  // A capacity of 1 passes the check, so the store hook runs and fails. The session must never
  // start after that failure.
  auto d = Distribute::newDistribute(base::Context::Background(), 1, "agent.yaml", {},
                                     capture.logger(), nullptr, hooks);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "disk gone");
  EXPECT_FALSE(started);
  // The store error is logged exactly once, using this prefix followed by the error text.
  EXPECT_EQ(capture.WithPrefix("create db err:disk gone").size(), 1u);
}

}  // namespace
}  // namespace oska::pool
