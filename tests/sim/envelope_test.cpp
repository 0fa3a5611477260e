/*
 * Pins the simulator's message framing. An envelope is an eight-digit body length counted in code
 * points, then a four-digit message type, then the body. Malformed UTF-8 and out-of-range types
 * are refused. Types parse from digits or upper-case names, and bodies get a string messageId,
 * which is added when absent.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec.h"

namespace oska::sim {
namespace {

TEST(Envelope, LengthCountsCodePoints) {
  // Ten Chinese characters are 30 bytes but 10 characters.
  const std::string chinese = "一二三四五六七八九十";
  auto env = BuildEnvelope(6, chinese);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env,
            "00000010"
            "0006" +
                chinese);

  const std::string body = R"({"messageId":"中"})";
  // This body is 17 code points long even though 中 takes three bytes, hence 00000017, followed by
  // type 0004.
  EXPECT_EQ(BuildEnvelope(4, body).value().substr(0, 12), "000000170004");
  EXPECT_EQ(BuildEnvelope(9999, "").value(), "000000009999");
}

TEST(Envelope, RefusesWhatDoesNotFit) {
  EXPECT_FALSE(BuildEnvelope(10000, "{}").ok());
  EXPECT_FALSE(BuildEnvelope(-1, "{}").ok());
  // Each of these strings is malformed UTF-8, so both the code-point count and the envelope fail.
  for (const std::string bad : {"\xff", "\xe4\xb8", "\xc0\x80", "\xed\xa0\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(BuildEnvelope(6, bad).ok());
    EXPECT_FALSE(CountCodePoints(bad).ok());
  }
  EXPECT_EQ(*CountCodePoints("a\xf0\x9f\x98\x80"), 2u);
}

TEST(Envelope, MessageTypes) {
  EXPECT_EQ(*ParseMessageType("6"), 6);
  EXPECT_EQ(*ParseMessageType("0004"), 4);
  EXPECT_EQ(*ParseMessageType("SCRIPT"), 6);
  EXPECT_EQ(*ParseMessageType("PATCHROllBACK"), 11);
  EXPECT_EQ(*ParseMessageType("SECURITYREINFORCEUNDO"), 37);
  // Names are matched case-sensitively, and numbers need one to four digits with nothing around
  // them.
  for (const char* bad : {"", "script", "12345", "-1", "6 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMessageType(bad).ok());
  }
}

TEST(Envelope, BodyGetsAStringMessageId) {
  auto given = PrepareBody(R"({"messageId":"abc","x":1})", "fallback");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->message_id, "abc");
  EXPECT_EQ(given->body, R"({"messageId":"abc","x":1})");

  auto added = PrepareBody(R"({"x":"中"})", "m-1");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->message_id, "m-1");
  EXPECT_EQ(nlohmann::json::parse(added->body)["messageId"], "m-1");
  EXPECT_EQ(nlohmann::json::parse(added->body)["x"], "中");

  EXPECT_FALSE(PrepareBody(R"({"messageId":5})", "f").ok());
  EXPECT_FALSE(PrepareBody("[1]", "f").ok());
  EXPECT_FALSE(PrepareBody("{", "f").ok());
  EXPECT_NE(NewMessageId(), NewMessageId());
  EXPECT_EQ(NewMessageId().size(), 32u);
}

}  // namespace
}  // namespace oska::sim
