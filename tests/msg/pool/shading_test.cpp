/*
 * Tests for the result-sharding path: quoteGBK, MsgShading and GetResult. quoteGBK converts UTF-8
 * text to GBK, percent-escapes every byte except unreserved ASCII, and reports the input spans it
 * had to replace with '?'. MsgShading cuts a text into pieces numbered from 0, each at most a
 * given number of bytes, and quotes the text first when asked; when the text fits in one piece it
 * stays as is, with empty Total and Sign. GetResult wraps each piece in a shard record carrying
 * its own publish response. The helpers Adler and Reassemble redo on the test side what the
 * receiving server checks: order by seq, byte total and the checksum of the rebuilt text.
 */
#include "msg/pool/shading.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <random>

#include "utils/payload_key.h"

namespace oska::pool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adler-32 of the text as a decimal string, the form the Sign field and the sign property take;
// adler32(0, Z_NULL, 0) supplies the checksum's start value. For "Wikipedia" this gives 300286872.
std::string Adler(std::string_view text) {
  return std::to_string(
      adler32(adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// Collects the piece bodies in order while checking that each Seq equals its position, so every
// caller also verifies that the numbering starts at 0 and has no gaps.
std::vector<std::string> Bodies(const Shading& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.Pieces.size(); ++i) {
    EXPECT_EQ(s.Pieces[i].Seq, static_cast<std::int64_t>(i));
    out.push_back(s.Pieces[i].Body);
  }
  return out;
}

// The cases cover the empty string, the unreserved set kept as is, and the two GBK bytes of 中,
// each escaped as %XX in upper-case hex.
TEST(QuoteGBK, KeepsUnreservedAndEscapesEveryOtherGBKByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {" ", "%20"},
      {"中", "%D6%D0"},
      {"a b/+%\n", "a%20b%2F%2B%25%0A"},
      {"{\"k\":\"中文\"}", "%7B%22k%22%3A%22%D6%D0%CE%C4%22%7D"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = quoteGBK(in);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), want);
  }
  // Every ASCII byte, against the rule written out.
  std::string ascii;
  std::string want;
  for (int c = 0; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    // The kept bytes are letters, digits and -_.~. The c != 0 test is needed because strchr also
    // finds the terminating NUL, which would wrongly keep byte 0.
    const bool kept = std::isalnum(c) || (c != 0 && std::strchr("-_.~", c) != nullptr);
    // Every other byte becomes % plus two upper-case hex digits; for example, newline 0x0A becomes
    // %0A.
    want += kept ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  auto got = quoteGBK(ascii);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, want);
}

// A character GBK lacks becomes one '?', escaped as %3F, and its whole UTF-8 sequence is reported
// as one span. Bytes that are not valid UTF-8 are replaced and reported one byte at a time, and so
// is a sequence cut short at the end. In the last case the two leftover bytes at offsets 3 and 4
// give two spans.
TEST(QuoteGBK, WhatGBKCannotHoldBecomesAQuestionMark) {
  struct Case {
    std::string in;
    std::string want;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
  };
  const Case cases[] = {
      {"ab\xF0\x9F\x98\x80", "ab%3F", {{2, 4}}},  // an emoji
      {"\xEF\xBF\xBD", "%3F", {{0, 3}}},          // U+FFFD from a lossy dump
      {"\xE2\x9C\x93 ok \xE2\x80\xA2", "%3F%20ok%20%3F", {{0, 3}, {7, 3}}},  // check mark, bullet
      {"\xFF\xFEx", "%3F%3Fx", {{0, 1}, {1, 1}}},        // bytes that are no UTF-8
      {"中\xE4\xB8", "%D6%D0%3F%3F", {{3, 1}, {4, 1}}},  // cut inside a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<TextSpan> replaced;
    auto got = quoteGBK(c.in, &replaced);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), c.want);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& r : replaced) spans.emplace_back(r.offset, r.length);
    EXPECT_EQ(spans, c.spans);
  }
}

// Once a text is cut, Total is the length of what was cut, quoted or not, and Sign is the Adler-32
// of the input. For example, "a b" quoted is "a%20b", 5 bytes, and cutting by 2 gives "a%", "20",
// "b": escapes are split like any other bytes.
TEST(MsgShading, CutsAtByteBoundaries) {
  struct Case {
    std::string text;
    std::uint64_t size;
    bool quote;
    std::vector<std::string> pieces;
    std::string sign;
    std::string total;
  };
  const Case cases[] = {
      {"Wikipedia", 9, false, {"Wikipedia"}, "", ""},
      {"Wikipedia", 100, true, {"Wikipedia"}, "", ""},
      {"中 文", 100, true, {"中 文"}, "", ""},  // fits: never encoded
      {"Wikipedia", 8, false, {"Wikipedi", "a"}, "300286872", "9"},
      {"Wikipedia", 4, false, {"Wiki", "pedi", "a"}, "300286872", "9"},
      {"Wikipedia", 4, true, {"Wiki", "pedi", "a"}, "300286872", "9"},
      {"Wikipedia", 1, false, {"W", "i", "k", "i", "p", "e", "d", "i", "a"}, "300286872", "9"},
      {"abcdefghij", 4, false, {"abcd", "efgh", "ij"}, "", "10"},
      {"a b", 2, true, {"a%", "20", "b"}, "", "5"},
      {"中", 2, true, {"%D", "6%", "D0"}, "", "6"},
      // Without encoding a character may be split; the server joins before decoding.
      {"中", 2, false, {"\xE4\xB8", "\xAD"}, "", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.size));
    auto got = MsgShading(c.text, c.size, c.quote);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(Bodies(got.value()), c.pieces);
    EXPECT_EQ(got->Total, c.total);
    // An empty Total marks the uncut case, and then Sign must be empty too. The table's own sign
    // value is compared only where the table gives one.
    if (c.total.empty()) {
      EXPECT_EQ(got->Sign, "");
    } else {
      EXPECT_EQ(got->Sign, Adler(c.text));
      if (!c.sign.empty()) {
        EXPECT_EQ(got->Sign, c.sign);
      }
    }
  }
}

// Size 0 is refused for an empty text as well, with the same error text.
TEST(MsgShading, ZeroSizeIsAnErrorAndUnencodableTextIsCutWithQuestionMarks) {
  auto zero = MsgShading("abc", 0, false);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "shading_mtu must be at least 1");
  EXPECT_FALSE(MsgShading("", 0, false).ok());

  // With quoting, "ok " plus an emoji becomes "ok%20%3F", 8 bytes, which a size of 2 cuts into
  // four pieces. Replaced counts the one character that became '?'.
  auto emoji = MsgShading("ok \xF0\x9F\x98\x80", 2, true);
  ASSERT_TRUE(emoji.ok()) << emoji.error().text();
  EXPECT_EQ(Bodies(*emoji), (std::vector<std::string>{"ok", "%2", "0%", "3F"}));
  EXPECT_EQ(emoji->Replaced, 1u);
  EXPECT_EQ(emoji->Total, "8");
  // The sign is that of the text the server rebuilds, the question mark in place.
  EXPECT_EQ(emoji->Sign, Adler("ok ?"));
  // Without quoting nothing is converted: Replaced stays 0 and Sign covers the raw UTF-8 bytes,
  // emoji included.
  auto plain = MsgShading("ok \xF0\x9F\x98\x80", 2, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Replaced, 0u);
  EXPECT_EQ(plain->Sign, Adler("ok \xF0\x9F\x98\x80"));
}

TEST(MsgShading, CutsTheQuotedTextExactlyAcrossTheConverterRuns) {
  // The quoted text is produced a few kilobytes at a time and cut as it comes; pieces must still
  // be exact slices of the whole quoted text, including where a run, a piece and a replaced
  // character meet.
  std::string text;
  // The fixed seed keeps the text identical on every run. The parts mix unreserved ASCII, bytes
  // that get escaped, GBK characters, an emoji GBK lacks and a byte that is not UTF-8, and the
  // loop stops just past 40000 bytes.
  std::mt19937 gen(5);
  const std::string parts[] = {"abc", " ", "中文", "\xF0\x9F\x98\x80", "\xFF", "\n", "-_.~"};
  while (text.size() < 40000) text += parts[gen() % std::size(parts)];
  std::vector<TextSpan> spans;
  // quoteGBK on the whole text is the reference that the cut pieces must join back to.
  const std::string quoted = *quoteGBK(text, &spans);
  std::string rebuilt;  // the text the server gets back, question marks in place
  std::size_t pos = 0;
  // Rebuilds the text with each reported span replaced by '?'. This relies on the spans coming in
  // increasing, non-overlapping order.
  for (const TextSpan& span : spans) {
    rebuilt += text.substr(pos, span.offset - pos) + "?";
    pos = span.offset + span.length;
  }
  rebuilt += text.substr(pos);

  // The sizes run from one byte up to one less than the raw length, so every case is cut; the
  // quoted text is longer still.
  for (std::uint64_t size : {1ul, 7ul, 4096ul, 12289ul, text.size() - 1}) {
    SCOPED_TRACE(size);
    auto got = MsgShading(text, size, true);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The piece count is the ceiling of quoted size over piece size; for example, 10 bytes cut by
    // 4 gives (10 + 3) / 4 = 3.
    ASSERT_EQ(got->Pieces.size(), (quoted.size() + size - 1) / size);
    std::string joined;
    for (const MShading& piece : got->Pieces) {
      // Every piece except the last must be exactly full.
      if (&piece != &got->Pieces.back()) {
        ASSERT_EQ(piece.Body.size(), size);
      }
      joined += piece.Body;
    }
    EXPECT_EQ(joined, quoted);
    EXPECT_EQ(got->Total, std::to_string(quoted.size()));
    // Sign and Replaced must match the rebuilt text and the span count, whatever the piece size.
    EXPECT_EQ(got->Sign, Adler(rebuilt));
    EXPECT_EQ(got->Replaced, spans.size());
  }
}

// Serializes to the keys body and seq, in that order under ordered_json, and reads back as an
// equal value.
TEST(MShading, JsonKeys) {
  nlohmann::ordered_json j = MShading{"ab", 3};
  EXPECT_EQ(j.dump(), R"({"body":"ab","seq":3})");
  EXPECT_EQ(j.get<MShading>(), (MShading{"ab", 3}));
}

// Fixture in which the task and the options give fields distinct values, so a test can tell which
// fields a shard copies from the task, which it resets and which come from the configuration. Log
// entries are collected in messages_, while the written output itself is dropped.
class GetResultTest : public ::testing::Test {
 protected:
  GetResultTest() {
    options_.Config = "agent.yaml";
    options_.AgentConfig = std::make_shared<config::AgentConfig>();
    options_.AgentConfig->Base = std::make_shared<config::Base>();
    options_.AgentConfig->Mqtt = std::make_shared<config::Mqtt>();
    options_.AgentConfig->Base->UUID = "u-1";
    options_.AgentConfig->Mqtt->ReturnTopic = "agent/return";
    options_.AgentConfig->Mqtt->Retain = true;
    options_.AgentConfig->Mqtt->PubQos = 0;  // shards go at QoS 1 whatever this says

    auto props = std::make_shared<types::PublishProperties>();
    props->User = {{"messageId", "m-1"}, {"tag", "t-9"}};
    auto request = std::make_shared<types::Publish>();
    request->Topic = "agent/u-1";
    request->Properties = props;
    task_.MsgKey = "m-1";
    task_.MsgType = 4;
    task_.Body = R"({"messageId":"m-1"})";
    task_.Request = request;
    task_.State = 1;
    // Nonzero State, RetryCount, Priority and Length and a set Ack let the tests show that shards
    // start with these reset.
    task_.RetryCount = 2;
    task_.Priority = 100;
    task_.Length = 19;
    task_.Ack = "0";

    auto cipher = utils::AESCipher::Create(
        utils::PayloadKey("0123456789abcdefghijABCDEFGHIJ01", "kLmNoPqRsTuVwXyZ"));
    EXPECT_TRUE(cipher.ok());
    // cipher_ stays empty when creation fails; tests that need it first assert that it has a
    // value.
    if (cipher.ok()) cipher_.emplace(std::move(cipher).value());

    core_ =
        std::make_shared<log::Core>(log::Level::kTrace, log::PlainLayout, [](std::string_view) {});
    core_->AddHook([this](log::Entry& e) { messages_.push_back(e.message); });
  }

  // Sets the piece size and the cipher switch on the shared options before each call, so one test
  // can run several configurations in turn.
  base::Result<ResultShards> Run(std::string_view result, std::uint64_t mtu, bool cipher_enable,
                                 const utils::AESCipher* cipher) {
    options_.AgentConfig->Mqtt->ShadingMTU = mtu;
    options_.AgentConfig->Base->CipherEnable = cipher_enable;
    return GetResult(result, options_, log::Logger(core_), task_, cipher);
  }

  config::AgentOptions options_;
  types::MessageExtend task_;
  std::optional<utils::AESCipher> cipher_;
  std::shared_ptr<log::Core> core_;
  std::vector<std::string> messages_;  // written on the test's own thread only
};

// Ten bytes cut by 4 give three shards. Each shard is keyed oska_member_<MsgKey>_<seq> and lists
// all keys in Lable. It copies type, key, body and request from the task and resets the other task
// fields. It publishes its piece at QoS 1 on the return topic, with Retain taken from the
// configuration.
TEST_F(GetResultTest, ShardRecordsAndTheirPublications) {
  auto got = Run("abcdefghij", 4, false, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const auto& shards = got->Members;
  ASSERT_EQ(shards.size(), 3u);
  const std::vector<std::string> keys = {"oska_member_m-1_0", "oska_member_m-1_1",
                                         "oska_member_m-1_2"};
  const std::string pieces[] = {"abcd", "efgh", "ij"};
  for (std::size_t i = 0; i < shards.size(); ++i) {
    SCOPED_TRACE(i);
    const types::MessageExtend& s = shards[i];
    EXPECT_EQ(s.MemberKey, keys[i]);
    EXPECT_EQ(s.Lable, keys);
    EXPECT_EQ(s.MsgType, 4);
    EXPECT_EQ(s.MsgKey, "m-1");
    EXPECT_EQ(s.Body, task_.Body);
    EXPECT_EQ(s.Request, task_.Request);
    EXPECT_EQ(s.State, 0);
    EXPECT_EQ(s.RetryCount, 0);
    EXPECT_EQ(s.Priority, 0);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Ack, "");
    ASSERT_NE(s.Response, nullptr);
    EXPECT_EQ(s.Response->QoS, 1);
    EXPECT_EQ(s.Response->Topic, "agent/return");
    EXPECT_TRUE(s.Response->Retain);
    EXPECT_EQ(s.Response->Payload, pieces[i]);
    ASSERT_NE(s.Response->Properties, nullptr);
    // The request's tag property comes after the shard's own properties.
    EXPECT_EQ(s.Response->Properties->User, (types::UserProperties{{"sign", Adler("abcdefghij")},
                                                                   {"total", "10"},
                                                                   {"ACK", "0"},
                                                                   {"messageId", "m-1"},
                                                                   {"uuid", "u-1"},
                                                                   {"seq", std::to_string(i)},
                                                                   {"tag", "t-9"}}));
  }
  EXPECT_EQ(got->Last, shards.back());
}

// Every shard carries the same sign and total, those of the whole result. Without a request there
// are no request properties to copy, so the tag reads back empty.
TEST_F(GetResultTest, SignIsTheChecksumOfTheWholeResult) {
  auto got = Run("Wikipedia", 4, false, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  for (const auto& s : got->Members) {
    EXPECT_EQ(s.Response->Properties->User.Get("sign"), "300286872");
    EXPECT_EQ(s.Response->Properties->User.Get("total"), "9");
  }
  options_.AgentConfig->Mqtt->Retain = false;
  task_.Request = nullptr;
  got = Run("Wikipedia", 4, false, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->Members[0].Response->Retain);
  EXPECT_EQ(got->Members[0].Response->Properties->User.Get("tag"), "");
}

// A result exactly one piece long goes out as a single unsigned shard. One more byte makes two
// shards, whose total is 17.
TEST_F(GetResultTest, ExactlyOneShardWorthAndOneByteMore) {
  const std::string result(16, 'x');
  auto one = Run(result, 16, false, nullptr);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_EQ(one->Members.size(), 1u);
  EXPECT_EQ(one->Members[0].Response->Payload, result);
  EXPECT_EQ(one->Members[0].Lable, std::vector<std::string>{"oska_member_m-1_0"});
  EXPECT_EQ(one->Members[0].Response->Properties->User.Get("sign"), "");
  EXPECT_EQ(one->Members[0].Response->Properties->User.Get("total"), "");

  auto two = Run(result + "y", 16, false, nullptr);
  ASSERT_TRUE(two.ok()) << two.error().text();
  ASSERT_EQ(two->Members.size(), 2u);
  EXPECT_EQ(two->Members[1].Response->Payload, "y");
  EXPECT_EQ(two->Members[1].Response->Properties->User.Get("total"), "17");
  EXPECT_NE(two->Members[1].Response->Properties->User.Get("sign"), "");
}

// Turns %XX escapes back into bytes and copies every other byte. A % with fewer than two
// characters after it is kept as a literal.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Converts the decoded GBK bytes back to UTF-8 with iconv. The buffer is twice the input plus a
// few bytes, which is enough because a one- or two-byte GBK character becomes at most three UTF-8
// bytes.
std::string GBKToUTF8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(gbk.size() * 2 + 4, '\0');
  // const_cast because iconv takes a non-const input pointer; the input is only read.
  char* in = const_cast<char*>(gbk.data());
  std::size_t in_left = gbk.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &dst, &dst_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  // iconv counts dst_left down as it writes, so this trims the buffer to the bytes actually
  // written.
  out.resize(out.size() - dst_left);
  return out;
}

// What the server does with the shards it receives, in whatever order they arrive.
std::string Reassemble(const std::vector<types::MessageExtend>& shards,
                       const utils::AESCipher& cipher) {
  // The map sorts bodies by seq, so arrival order does not matter. sign and total are taken from
  // whichever shard comes last, since all shards carry the same values.
  std::map<int, std::string> by_seq;
  std::string sign, total;
  for (const auto& s : shards) {
    const auto& user = s.Response->Properties->User;
    auto plain = cipher.Decrypt(s.Response->Payload);
    EXPECT_TRUE(plain.ok());
    by_seq[std::stoi(user.Get("seq"))] = plain.value_or("");
    sign = user.Get("sign");
    total = user.Get("total");
  }
  std::string joined;
  for (const auto& [seq, body] : by_seq) joined += body;
  // Total counts the decrypted but still quoted bytes, which are what get joined here.
  EXPECT_EQ(std::to_string(joined.size()), total);
  std::string text = GBKToUTF8(PercentDecode(joined));
  EXPECT_EQ(Adler(text), sign);
  return text;
}

// The result mixes Chinese text with a literal '%', which quoting must escape so that decoding
// gives it back. At 7 bytes per piece it spans more than three shards, each encrypted to Base64.
TEST_F(GetResultTest, WithTheCipherTheServerGetsBackTheExactResult) {
  ASSERT_TRUE(cipher_.has_value());
  const std::string result =
      R"j({"code":20501,"content":"安装失败: 软件包 kernel-5.10 不存在 (100%)","data":null,)j"
      R"j("uuid":"u-1","messageId":"m-1","type":4})j";
  auto got = Run(result, 7, true, &*cipher_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_GT(got->Members.size(), 3u);
  for (const auto& s : got->Members) {
    EXPECT_EQ(s.Response->Payload.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "payload is Base64 ciphertext";
  }
  std::vector<types::MessageExtend> shuffled = got->Members;
  std::mt19937 rng(7);
  // Shuffled with a fixed seed to show that the server needs only seq to restore the order.
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  EXPECT_EQ(Reassemble(shuffled, *cipher_), result);

  // A result that fits in one shard is encrypted as it is, without encoding.
  auto single = Run(result, 10000, true, &*cipher_);
  ASSERT_TRUE(single.ok()) << single.error().text();
  ASSERT_EQ(single->Members.size(), 1u);
  EXPECT_EQ(cipher_->Decrypt(single->Members[0].Response->Payload).value_or(""), result);
}

TEST_F(GetResultTest, FailuresYieldNoShards) {
  ASSERT_TRUE(cipher_.has_value());
  auto zero = Run("abc", 0, false, nullptr);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "shading_mtu must be at least 1");

  // A character GBK lacks is no failure: the result goes out with '?' and one warning.
  auto emoji = Run("{\"content\":\"done \xF0\x9F\x98\x80\"}", 4, true, &*cipher_);
  ASSERT_TRUE(emoji.ok()) << emoji.error().text();
  EXPECT_THAT(
      messages_,
      ElementsAre("result holds 1 characters that GBK cannot represent; they are sent as ?"));
  messages_.clear();

  // Enabling the cipher without giving one fails, and the failure is logged with the same error
  // text.
  auto no_cipher = Run("abc", 10, true, nullptr);
  ASSERT_FALSE(no_cipher.ok());
  EXPECT_THAT(messages_, ElementsAre("加密失败:" + no_cipher.error().text()));

  // Without the MQTT configuration GetResult fails as well.
  options_.AgentConfig->Mqtt = nullptr;
  EXPECT_FALSE(GetResult("abc", options_, log::Logger(core_), task_, nullptr).ok());
}

}  // namespace
}  // namespace oska::pool
