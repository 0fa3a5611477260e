/*
 * Checks how the message types turn into JSON text and back. Marshal and the Unmarshal functions
 * must give exactly what the JSON printer and parser give: snake_case keys in a fixed order, zero
 * fields left out of MessageExtend, byte fields as Base64, invalid UTF-8 replaced, and every
 * decode error prefixed "decode MessageExtend: ". Long strings and large payloads get their own
 * cases, where the reference is the plain parser or printer run on the same text. It also pins the
 * String() and fmt text forms, UserProperties::Get, and base::Base64Encode against OpenSSL's
 * EVP_EncodeBlock.
 */
#include "types/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include <string>
#include <vector>

#include "base/base64.h"
#include "types/pool.h"

namespace oska::types {
namespace {

// The dispatcher's views compile on their own and stay pure interfaces.
static_assert(std::is_abstract_v<IEventPool> && std::is_abstract_v<IPool>);

// Keys of a JSON object in document order.
std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  const Json j = Json::parse(text);
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// Every field set here is non-zero, so the encoder must write each of them and leave out
// MemberKey, State, Response and the rest.
MessageExtend TaskRecord() {
  auto props = std::make_shared<PublishProperties>();
  props->User = {{"ACK", "0"}, {"messageId", "m-1"}, {"tag", "t7"}};
  auto request = std::make_shared<Publish>();
  request->QoS = 1;
  request->Topic = "agent/u-1";
  request->Properties = props;
  request->Payload = std::string("\xff\xfe\x00\x80 cipher", 11);  // not UTF-8, holds a NUL

  MessageExtend m;
  // 19 is the byte length of the Body text below.
  m.Length = 19;
  m.MsgType = 4;
  m.Body = R"({"messageId":"m-1"})";
  m.MsgKey = "m-1";
  m.Ack = "0";
  m.Request = request;
  return m;
}

// The expected text shows that zero fields are left out, keys are snake_case (QoS becomes qo_s),
// user properties become a list of key/value objects, and the payload is Base64.
TEST(MessageJsonTest, TaskRecordLeavesOutZeroFieldsAndRoundTrips) {
  const MessageExtend task = TaskRecord();
  const std::string text = Marshal(task);
  EXPECT_EQ(text, R"({"length":19,"msg_type":4,"body":"{\"messageId\":\"m-1\"}","msg_key":"m-1",)"
                  R"("ack":"0","request":{"qo_s":1,"topic":"agent/u-1","properties":{"user":[)"
                  R"({"key":"ACK","value":"0"},{"key":"messageId","value":"m-1"},)"
                  R"({"key":"tag","value":"t7"}]},"payload":")" +
                      base::Base64Encode(task.Request->Payload) + R"("}})");

  auto back = UnmarshalMessageExtend(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, task);
  EXPECT_EQ(back->Request->Payload, task.Request->Payload);  // the non-UTF-8 bytes survive
}

TEST(MessageJsonTest, ResultShardWritesEveryKeyInOrderAndRoundTrips) {
  MessageExtend shard = TaskRecord();
  shard.MemberKey = "oska_member_m-1_0";
  // Every field is set here, including a negative retry count, so no key may be left out.
  shard.State = MSG_SENDING_RESULT_FAILED;
  shard.RetryCount = -2;
  auto response_props = std::make_shared<PublishProperties>();
  // The bytes 0x00 0xC3 encode to "AMM=", as the expected response text shows.
  response_props->CorrelationData = std::string("\x00\xc3", 2);
  response_props->ContentType = "text/plain";
  response_props->ResponseTopic = "back";
  response_props->PayloadFormat = 0;  // present although zero: the value is optional, not empty
  // Edge values: 4294967295 is the largest 32-bit unsigned number, and 65535 (topic alias and
  // packet id) the largest 16-bit one.
  response_props->MessageExpiry = 4294967295u;
  response_props->SubscriptionIdentifier = -9;
  response_props->TopicAlias = 65535;
  // User entries with an empty key or value drop that member: {"value":"v"} and {"key":"k"} in the
  // expected text.
  response_props->User = {{"seq", "0"}, {"", "v"}, {"k", ""}};
  auto response = std::make_shared<Publish>();
  response->PacketID = 65535;
  response->QoS = 255;
  response->Retain = true;
  response->Properties = response_props;
  shard.Response = response;
  shard.Priority = 100;
  shard.Lable = {"oska_member_m-1_0", "oska_member_m-1_1"};

  const std::string text = Marshal(shard);
  // Lable is written under child_msg_key. State follows request because it belongs to the embedded
  // message fields.
  EXPECT_EQ(KeysOf(text),
            (std::vector<std::string>{"member_key", "length", "msg_type", "body", "msg_key", "ack",
                                      "request", "state", "retry_count", "response", "priority",
                                      "child_msg_key"}));
  const Json j = Json::parse(text);
  EXPECT_EQ(
      j["response"].dump(),
      R"({"packet_id":65535,"qo_s":255,"retain":true,"properties":{"correlation_data":"AMM=",)"
      R"("content_type":"text/plain","response_topic":"back","payload_format":0,)"
      R"("message_expiry":4294967295,"subscription_identifier":-9,"topic_alias":65535,)"
      R"("user":[{"key":"seq","value":"0"},{"value":"v"},{"key":"k"}]}})");

  auto back = UnmarshalMessageExtend(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, shard);
  // Decoding and encoding again gives back the same text byte for byte.
  EXPECT_EQ(Marshal(*back), text);
}

// Large payloads are joined into the text by hand; the text must be what the JSON printer gives,
// also when a string value holds what the joined-in marker looks like.
TEST(MessageJsonTest, LargePayloadsAreWrittenAsThePrinterWritesThem) {
  std::mt19937 random(3);
  // Random bytes from the seed-3 generator, so every run sees the same payloads.
  auto bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(random());
    return b;
  };
  MessageExtend shard = TaskRecord();
  // Body and topic hold text that looks like a payload entry, so anything that searches the output
  // for that pattern finds these too.
  shard.Body = R"({"payload":"\u0001"} "payload":"\u0001")";
  auto response = std::make_shared<Publish>();
  response->Topic = R"("payload":"\u0001")";
  // The response payload starts with 0x01 and is 300001 bytes long.
  response->Payload = std::string("\x01", 1) + bytes(300000);
  shard.Response = response;
  shard.Lable = {"oska_member_m-1_0"};
  // The request payload sizes are empty, small, on each side of 4096, and large.
  for (std::size_t request_size : {std::size_t{0}, std::size_t{11}, std::size_t{4095},
                                   std::size_t{4096}, std::size_t{70000}}) {
    SCOPED_TRACE(request_size);
    auto request = std::make_shared<Publish>(*shard.Request);
    request->Payload = bytes(request_size);
    shard.Request = request;
    const std::string text = Marshal(shard);
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing both texts of several
    // hundred kilobytes.
    EXPECT_TRUE(text == Json(shard).dump());
    auto back = UnmarshalMessageExtend(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, shard);
  }
}

// Long string values are lifted out of the text before parsing and put back afterwards; what
// decodes, and every error, must be what the parser gives for the text as it stands.
TEST(MessageJsonTest, LongStringsDecodeAsTheParserReadsThem) {
  // Long values of each kind: plain ASCII, 8000 Base64 characters for 6000 bytes, text ending in a
  // two-byte UTF-8 character, and text ending in escape sequences.
  const std::string plain(5000, 'x');
  const std::string b64 = base::Base64Encode(std::string(6000, '\x07'));
  const std::string utf8 = std::string(4999, 'y') + "\xc3\xa9";
  const std::string escaped = std::string(4500, 'z') + R"(\"q\\)";
  struct Case {
    std::string name;
    std::string text;
  };
  // Each case either decodes or fails. Besides payloads and bodies they cover a long key,
  // whitespace around colons, duplicate keys, values inside a list, and errors that appear after
  // or inside a long string.
  std::vector<Case> cases = {
      {"payloads and a body", R"({"body":")" + plain + R"(","request":{"payload":")" + b64 +
                                  R"("},"response":{"topic":"t","payload":")" + b64 + R"("}})"},
      {"strings that stay", R"({"body":")" + utf8 + R"(","msg_key":")" + escaped + R"("})"},
      {"a long key", R"({")" + plain + R"(" : "v","body" :  ")" + plain + R"(" })"},
      {"an escaped NUL elsewhere", R"({"msg_key":"a\u0000b","body":")" + plain + R"("})"},
      {"a duplicate key", R"({"body":")" + plain + R"(","body":")" + plain + R"(y"})"},
      {"nested in a list", R"({"child_msg_key":[")" + plain + R"(","k"]})"},
      {"bad Base64 in a payload", R"({"request":{"payload":")" + plain + R"("}})"},
      {"a wrong type after it",
       R"({"request":{"payload":")" + b64 + R"("},"state":")" + plain + R"("})"},
      {"broken after a long string", R"({"body":")" + plain + R"(",})"},
      {"unterminated", R"({"body":")" + plain},
  };
  // A byte that keeps a string from being lifted, wherever it falls in the sixteen-byte steps.
  for (const std::string bad : {"\x01", "\x1f", "\t", "\xc3\xa9", "\xff", R"(\n)", R"(\\)"}) {
    for (const std::size_t at : {0, 15, 16, 2049, 4990}) {
      std::string value = plain;
      value.insert(at, bad);
      cases.push_back(
          {"not plain text at " + std::to_string(at), R"({"body":")" + value + R"("})"});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmarshalMessageExtend(c.text);
    // The reference: the parser on the whole text, then the same field reading.
    std::string want_error;
    MessageExtend want;
    try {
      // The reference parses the whole text at once. Its exception text, behind the same prefix,
      // is the exact error that UnmarshalMessageExtend must return.
      const Json j = Json::parse(c.text);
      from_json(j, want);
    } catch (const std::exception& e) {
      want_error = std::string("decode MessageExtend: ") + e.what();
    }
    if (!want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // EXPECT_TRUE instead of EXPECT_EQ avoids printing records that hold strings of thousands of
      // characters.
      EXPECT_TRUE(*got == want);
    }
  }
}

TEST(MessageJsonTest, EmptyReferencedRecordsStayPresent) {
  // A reference to an all-zero record is not the same as no reference.
  MessageExtend m;
  // A Request pointing at a default Publish is written as an empty object, not left out.
  m.Request = std::make_shared<Publish>();
  EXPECT_EQ(Marshal(m), R"({"request":{}})");
  // "response":null decodes to a null pointer, while {} decodes to an allocated record.
  auto back = UnmarshalMessageExtend(R"({"request":{},"response":null})");
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_NE(back->Request, nullptr);
  EXPECT_EQ(back->Response, nullptr);
  EXPECT_EQ(Marshal(MessageExtend{}), "{}");
}

TEST(MessageJsonTest, InvalidUtf8InTextsIsReplacedNotThrown) {
  MessageExtend m;
  // 0xC3 opens a two-byte sequence but 0x28 is not a continuation byte.
  m.Body = "ok \xc3\x28 end";  // a broken two-byte sequence
  m.MsgKey = "\xff";
  std::string text;
  ASSERT_NO_THROW(text = Marshal(m));
  auto back = UnmarshalMessageExtend(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Marshal replaces the broken byte with U+FFFD (EF BF BD) and keeps the "(" that followed. A
  // lone 0xFF becomes the same replacement.
  EXPECT_EQ(back->Body, "ok \xef\xbf\xbd( end");
  EXPECT_EQ(back->MsgKey, "\xef\xbf\xbd");
}

TEST(MessageJsonTest, MalformedInputIsAnError) {
  // The cases cover wrong document kinds, wrong value types, numbers out of range (2^63 for
  // length, 65536 for a 16-bit packet id, 256 for an 8-bit payload format, -1 for QoS), bad
  // Base64, non-object user entries, raw invalid UTF-8, and nesting 100000 levels deep, which must
  // fail without a crash or throw.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "oska"},
      {"truncated", R"({"body":"abc)"},
      {"trailing garbage", R"({} x)"},
      {"array document", "[]"},
      {"null document", "null"},
      {"length as text", R"({"length":"5"})"},
      {"length as float", R"({"length":1.5})"},
      {"length beyond int64", R"({"length":9223372036854775808})"},
      {"body as number", R"({"body":5})"},
      {"request as array", R"({"request":[]})"},
      {"packet id beyond 16 bits", R"({"request":{"packet_id":65536}})"},
      {"negative qos", R"({"request":{"qo_s":-1}})"},
      {"retain as number", R"({"request":{"retain":1}})"},
      {"payload not Base64", R"({"request":{"payload":"%%%%"}})"},
      {"payload format beyond 8 bits", R"({"request":{"properties":{"payload_format":256}}})"},
      {"user not a list", R"({"request":{"properties":{"user":{"key":"a"}}}})"},
      {"user entry not an object", R"({"request":{"properties":{"user":["a"]}}})"},
      {"labels hold a number", R"({"child_msg_key":["a",1]})"},
      {"invalid UTF-8 in the text", "{\"body\":\"\xff\"}"},
      {"nesting too deep", std::string(100000, '[')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // r starts out ok, so the later ASSERT_FALSE shows that the call's result was actually
    // assigned.
    base::Result<MessageExtend> r = MessageExtend{};
    ASSERT_NO_THROW(r = UnmarshalMessageExtend(text));
    ASSERT_FALSE(r.ok());
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the prefix.
    EXPECT_EQ(r.error().text().rfind("decode MessageExtend: ", 0), 0u) << r.error().text();
  }
}

TEST(MessageJsonTest, DecodingIgnoresUnknownKeysAndNulls) {
  // Unknown keys are skipped, and null leaves the field at its default: 0 for state, no value for
  // the optional topic alias. The objects holding a null still get allocated.
  auto r = UnmarshalMessageExtend(
      R"({"msg_key":"a","other":{"x":[1,2]},"state":null,"request":{"properties":{"topic_alias":null}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->MsgKey, "a");
  EXPECT_EQ(r->State, 0);
  ASSERT_NE(r->Request, nullptr);
  ASSERT_NE(r->Request->Properties, nullptr);
  EXPECT_FALSE(r->Request->Properties->TopicAlias.has_value());
}

TEST(ResultJsonTest, WritesEveryKeyAndCarriesAnyData) {
  Result r;
  // Unlike MessageExtend, Result writes every key even when zero, and an empty Data is written as
  // null.
  EXPECT_EQ(Marshal(r), R"({"code":0,"content":"","data":null,"uuid":"","messageId":"","type":0})");

  r.Code = 20001;
  r.Content = "执行失败";
  // Data holds any JSON, and the output keeps its key order (z before a).
  r.Data = Json::parse(R"({"z":1,"a":[true,null,"x"]})");
  r.UUID = "u";
  r.MsgId = "m";
  r.Type = 12;
  const std::string text = Marshal(r);
  EXPECT_EQ(text, R"({"code":20001,"content":"执行失败","data":{"z":1,"a":[true,null,"x"]},)"
                  R"("uuid":"u","messageId":"m","type":12})");
  auto back = UnmarshalResult(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(ResultJsonTest, MovingEncodersPrintTheSameText) {
  // A command's output with what the JSON text escapes, and bytes that are not UTF-8.
  ExecResult exec{"line \"1\"\n\ttab\\ \x01 中文 \xff", "err\n", 42, 1};
  Json copied = exec;
  Json moved;
  // Encoding from a temporary must give the same JSON as encoding from a copy.
  to_json(moved, ExecResult(exec));
  EXPECT_EQ(moved, copied);
  // Marshal must equal a compact dump that keeps non-ASCII characters as they are and replaces
  // invalid UTF-8 instead of throwing.
  EXPECT_EQ(moved.dump(-1, ' ', false, Json::error_handler_t::replace), Marshal(exec));

  Result r{20001, "执行失败\n", copied, "u", "m", 12};
  const std::string text = Marshal(r);
  EXPECT_EQ(Marshal(Result(r)), text);
  // The data object is large, so the text is checked only at its start and its end.
  EXPECT_EQ(text.rfind(R"({"code":20001,"content":"执行失败\n","data":{"stdout":)", 0), 0u);
  EXPECT_NE(text.find(R"("uuid":"u","messageId":"m","type":12})"), std::string::npos);
}

TEST(ResultJsonTest, SmallRecordsUseTheirKeys) {
  ExecResult e{"out", "err", 12, 3};
  EXPECT_EQ(Marshal(e), R"({"stdout":"out","stderr":"err","runtime":12,"returncode":3})");
  EXPECT_EQ(*UnmarshalExecResult(Marshal(e)), e);

  auto msg =
      UnmarshalMsg(R"({"timestamp":"t","code":"200","message":"ok","data":[)"
                   R"({"id":7,"cveId":"CVE-1","description":"d","issuedData":"2024-01-01"}]})");
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  ASSERT_EQ(msg->Data.size(), 1u);
  EXPECT_EQ(msg->Data[0], (CVE{7, "CVE-1", "d", "2024-01-01"}));
  EXPECT_EQ(Marshal(*msg),
            R"({"timestamp":"t","code":"200","message":"ok","data":[)"
            R"({"id":7,"cveId":"CVE-1","description":"d","issuedData":"2024-01-01"}]})");
  // Each data entry must be an object, so a bare number fails the decode.
  EXPECT_FALSE(UnmarshalMsg(R"({"data":[1]})").ok());

  auto rep = UnmarshalCVERespone(R"({"timestamp":"t","code":"0","message":"m"})");
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(*rep, (CVERespone{"t", "0", "m"}));
}

TEST(UserPropertiesTest, GetReturnsFirstExactMatchOrEmpty) {
  const UserProperties props = {{"seq", "1"}, {"ACK", "1"}, {"seq", "2"}, {"", "blank"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"seq", "1"}, {"ACK", "1"}, {"ack", ""}, {"total", ""}, {"", "blank"}, {"seq ", ""}};
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    // Lookup is exact: case matters (ack finds nothing), there is no trimming ("seq " finds
    // nothing), an empty key matches, and of two "seq" entries the first wins.
    EXPECT_EQ(props.Get(key), want);
  }
  EXPECT_EQ(UserProperties{}.Get("seq"), "");
}

TEST(TextFormTest, RecordsPrintTheirFieldsAndNilForAbsentValues) {
  PublishProperties none;
  // Unset optionals print as <nil>, and strings print raw without quotes.
  EXPECT_EQ(none.String(),
            "PublishProperties{CorrelationData: , ContentType: , ResponseTopic: , "
            "PayloadFormat: <nil>, MessageExpiry: <nil>, SubscriptionIdentifier: <nil>, "
            "TopicAlias: <nil>, User: []}");

  PublishProperties some;
  some.PayloadFormat = 1;
  // An optional set to zero prints 0, not <nil>.
  some.TopicAlias = 0;
  some.User = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(some.String(),
            "PublishProperties{CorrelationData: , ContentType: , ResponseTopic: , "
            "PayloadFormat: 1, MessageExpiry: <nil>, SubscriptionIdentifier: <nil>, "
            "TopicAlias: 0, User: [UserProperty{Key: a, Value: 1}, UserProperty{Key: b, "
            "Value: 2}]}");

  Publish p;
  p.QoS = 2;
  p.Topic = "t";
  p.Payload = "hi";
  EXPECT_EQ(p.String(),
            "Publish{PacketID: 0, QoS: 2, Retain: false, Topic: t, Properties: <nil>, "
            "Payload: hi}");

  MessageExtend m;
  m.MsgKey = "k";
  m.State = MSG_RUNNING_FAIL;
  m.Request = std::make_shared<Publish>(p);
  m.Lable = {"x", "y"};
  // State prints inside the nested Message as its number, and Lable prints space-separated in
  // brackets.
  EXPECT_EQ(m.String(),
            "MessageExtend{MemberKey: , Message: Message{Length: 0, MsgType: 0, Body: , "
            "MsgKey: k, Ack: , Request: " +
                p.String() +
                ", State: 1}, RetryCount: 0, Response: <nil>, Priority: 0, Lable: [x y]}");
  EXPECT_EQ(MessageExtend{}.String(),
            "MessageExtend{MemberKey: , Message: Message{Length: 0, MsgType: 0, Body: , MsgKey: , "
            "Ack: , Request: <nil>, State: 0}, RetryCount: 0, Response: <nil>, Priority: 0, "
            "Lable: []}");
  // The fmt formatter gives the same text as String().
  EXPECT_EQ(fmt::format("{}", m), m.String());

  MessageMember member{"oska_member_k_0", MessageExtend{}};
  EXPECT_EQ(member.String(), "MessageMember{MemberKey: oska_member_k_0, MemberValue: " +
                                 MessageExtend{}.String() + "}");

  Result r;
  r.Code = 3;
  // A null Data prints <nil>; otherwise it prints as compact JSON.
  EXPECT_EQ(r.String(), "Result{Code: 3, Content: , Data: <nil>, UUID: , MsgId: , Type: 0}");
  r.Data = Json::parse(R"({"a":1})");
  EXPECT_EQ(fmt::format("{}", r),
            R"(Result{Code: 3, Content: , Data: {"a":1}, UUID: , MsgId: , Type: 0})");

  ExecutorTask task;
  task.HandlerEventFunc = [](const base::ContextPtr&, const MessageExtend&) {
    return base::Result<std::string>(std::string("{}"));
  };
  task.IsRunning = true;
  // Function members print as func when set and <nil> when empty.
  EXPECT_EQ(task.String(),
            "ExecutorTask{RespFunc: <nil>, HandlerEventFunc: func, IsRunning: true, "
            "HasConflictEvent: false}");
}

TEST(Base64Test, AgreesWithOpenSSLOnEveryTailLength) {
  std::mt19937 gen(1);
  // Lengths 0 to 199 pass through every remainder mod 3, so every form of padding is hit many
  // times.
  for (int len = 0; len < 200; ++len) {
    SCOPED_TRACE(len);
    std::string data(static_cast<std::size_t>(len), '\0');
    for (char& c : data) c = static_cast<char>(gen());
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a trailing NUL. For length 5
    // that is 8 characters and 9 bytes of room.
    std::string want(static_cast<std::size_t>((len + 2) / 3 * 4) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), len);
    // The return value counts the characters without the NUL, so the resize leaves just the text.
    want.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(base::Base64Encode(data), want);
    auto back = base::Base64Decode(want);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace oska::types
