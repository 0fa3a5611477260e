/*
 * Tests shard reassembly of agent results. Each shard carries a seq, the Adler-32 of the whole
 * plain text and the byte length of the wire text, and Reassemble, or the incremental
 * ShardCollector, puts the shards back in any order. Helpers here build shards the way the agent
 * does and may encrypt each piece with a fixed test key. The tests then damage the shards and
 * check that each fault gives the expected state and a detail that names it. The last tests cover
 * GBK percent-quoting, which carries the text of encrypted multi-shard results, and the codec's
 * Adler-32.
 */
#include "reassembly.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "utils/aes_cipher.h"

namespace oska::sim {
namespace {

// Adler-32 starting from zlib's initial value 1, returned as decimal text, the form shards carry
// in sign.
std::string Sign(const std::string& text) {
  return std::to_string(
      adler32(1, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// Cuts `wire` (the text as the agent cuts it) into shards of `size` bytes, the way the agent
// does; `sign` is the Adler-32 of `original`.
std::vector<Shard> Cut(const std::string& original, const std::string& wire, std::size_t size) {
  std::vector<Shard> out;
  // seq counts from 0 while off steps by size, and the last shard takes what is left. For example,
  // 53 bytes at size 10 give seqs 0–5, with 3 bytes in the last. total is the wire length, while
  // sign covers the original text; the two differ when the wire is the quoted form.
  for (std::size_t off = 0, seq = 0; off < wire.size(); off += size, ++seq) {
    out.push_back(
        {std::to_string(seq), Sign(original), std::to_string(wire.size()), wire.substr(off, size)});
  }
  return out;
}

// Builds the cipher from a fixed PayloadKey, so these tests need no key file.
utils::AESCipher TestCipher() {
  return *utils::AESCipher::Create(
      utils::PayloadKey("0123456789abcdefghijABCDEFGHIJ01", "A1f7C8v4E5h8X5n1"));
}

// This result is 53 bytes long, a length the FaultsAreTold details depend on.
const std::string kResult = R"({"code":0,"content":"done","messageId":"m1","type":6})";

TEST(Reassembly, OrderAndSplitCharactersDoNotMatter) {
  // Without the cipher pieces are cut at bytes, so 中 may straddle two shards.
  const std::string text = R"({"content":"中文结果 ok"})";
  // 5-byte shards of text with 3-byte UTF-8 characters, so some characters are split. The fixed
  // seed gives the same shuffled order on every run.
  auto shards = Cut(text, text, 5);
  ASSERT_GT(shards.size(), 3u);
  std::mt19937 rng(7);
  std::shuffle(shards.begin(), shards.end(), rng);
  // Passing nullptr means no cipher, so payloads are taken as plain text.
  Assembly a = Reassemble(shards, nullptr);
  ASSERT_EQ(a.state, AssemblyState::kComplete) << a.detail;
  EXPECT_EQ(a.result, text);
}

TEST(Reassembly, SingleShardHasNoSignOrTotal) {
  // The fields are seq, sign, total and payload, in that order. A lone seq 0 with empty sign and
  // total is complete as it stands.
  Assembly a = Reassemble({{"0", "", "", kResult}}, nullptr);
  ASSERT_EQ(a.state, AssemblyState::kComplete) << a.detail;
  EXPECT_EQ(a.result, kResult);
  // A lone shard other than seq 0 cannot be a whole result.
  EXPECT_EQ(Reassemble({{"1", "", "", kResult}}, nullptr).state, AssemblyState::kInvalid);
}

TEST(Reassembly, FaultsAreTold) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Shard>&)> damage;
    AssemblyState want;
    const char* detail;
  };
  // Each case starts from kResult cut into six 10-byte shards, damages them, and then checks both
  // the state and a fragment of the detail.
  const std::vector<Case> cases = {
      {"missing middle seq", [](auto& s) { s.erase(s.begin() + 1); }, AssemblyState::kIncomplete,
       "seq 1 missing"},
      {"missing last seq", [](auto& s) { s.pop_back(); }, AssemblyState::kIncomplete,
       "of 53 bytes"},
      {"corrupted byte", [](auto& s) { s[2].payload[3] ^= 0x01; }, AssemblyState::kInvalid,
       "does not match the Adler-32"},
      // The sum reaches a short total early, and the text cut there fails its sign.
      {"total too small",
       [](auto& s) {
         for (auto& x : s) x.total = "40";
       },
       AssemblyState::kInvalid, "does not match the Adler-32"},
      {"total shorter than the first shard",
       [](auto& s) {
         // The first shard alone is 10 bytes, already more than 5, so this is invalid at once
         // instead of waiting for more shards.
         for (auto& x : s) x.total = "5";
       },
       AssemblyState::kInvalid, "more than total 5"},
      {"total too large waits",
       [](auto& s) {
         // 60 is more than the 53 bytes present, so the assembly keeps waiting instead of failing.
         for (auto& x : s) x.total = "60";
       },
       AssemblyState::kIncomplete, "53 of 60 bytes"},
      {"shards disagree on sign", [](auto& s) { s[1].sign = "12345"; }, AssemblyState::kInvalid,
       "other shards"},
      {"sign without total",
       [](auto& s) {
         // sign stays set while total is empty, and that mix is refused;
         // SingleShardHasNoSignOrTotal shows that both empty is accepted.
         for (auto& x : s) x.total = "";
       },
       AssemblyState::kInvalid, "both set or both empty"},
      {"seq not a number", [](auto& s) { s[0].seq = "-1"; }, AssemblyState::kInvalid,
       "not a decimal number"},
      {"differing repeat",
       [](auto& s) {
         // A repeat of seq 0 with one changed byte is a conflict, while an identical repeat (the
         // next case) is harmless.
         s.push_back(s[0]);
         s.back().payload[0] = 'X';
       },
       AssemblyState::kInvalid, "twice with different payloads"},
      {"equal repeat is harmless", [](auto& s) { s.push_back(s[1]); }, AssemblyState::kComplete,
       ""},
      {"uneven cut",
       [](auto& s) {
         // Moves one byte from shard 1 to shard 0, so the total and the sign still match and the
         // only fault is the uneven shard size, which is reported against seq 1.
         s[0].payload += s[1].payload.substr(0, 1);
         s[1].payload.erase(0, 1);
       },
       AssemblyState::kInvalid, "seq 1 is"},
  };
  ASSERT_EQ(kResult.size(), 53u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shards = Cut(kResult, kResult, 10);
    c.damage(shards);
    Assembly a = Reassemble(shards, nullptr);
    EXPECT_EQ(a.state, c.want) << a.detail;
    // The harmless case's empty detail matches any text, since find("") returns 0.
    EXPECT_NE(a.detail.find(c.detail), std::string::npos) << a.detail;
    if (c.want == AssemblyState::kComplete) {
      EXPECT_EQ(a.result, kResult);
    }
  }
}

TEST(Reassembly, EncryptedShardsOfAGbkQuotedResult) {
  const utils::AESCipher cipher = TestCipher();
  const std::string text = R"({"code":0,"content":"执行成功 100%","messageId":"m2"})";
  auto quoted = QuoteGBK(text);
  ASSERT_TRUE(quoted.ok());
  // The sign covers the plain text, but total is the length of the quoted text, and each 16-byte
  // piece of the quoted text is encrypted separately.
  auto shards = Cut(text, *quoted, 16);
  for (auto& s : shards) s.payload = *cipher.Encrypt(s.payload);
  // Reversed order, so the collector gets the highest seq first and completes only when seq 0
  // arrives.
  std::reverse(shards.begin(), shards.end());

  ShardCollector collector(&cipher);
  for (std::size_t i = 0; i + 1 < shards.size(); ++i) {
    EXPECT_EQ(collector.Add(shards[i]).state, AssemblyState::kIncomplete);
  }
  Assembly a = collector.Add(shards.back());
  ASSERT_EQ(a.state, AssemblyState::kComplete) << a.detail;
  EXPECT_EQ(a.result, text);

  // A single encrypted shard is not quoted.
  Assembly single = Reassemble({{"0", "", "", *cipher.Encrypt(text)}}, &cipher);
  ASSERT_EQ(single.state, AssemblyState::kComplete) << single.detail;
  EXPECT_EQ(single.result, text);

  // A payload that is not ciphertext fails at once, and the collector stays failed.
  ShardCollector bad(&cipher);
  // A failed decryption makes the collector invalid, and a later good shard does not bring it
  // back.
  EXPECT_EQ(bad.Add({"0", Sign(text), std::to_string(quoted->size()), "not base64!"}).state,
            AssemblyState::kInvalid);
  EXPECT_EQ(bad.Add(shards.back()).state, AssemblyState::kInvalid);
}

TEST(Reassembly, QuotedTextMustBeWellFormed) {
  const utils::AESCipher cipher = TestCipher();
  const std::string text = "ab";
  // None of these is well-formed quoted text: an escape cut short, a raw space (QuoteGBK writes
  // space as %20), and a non-hex digit.
  for (const std::string wire : {"%D", "a b", "%G1"}) {
    SCOPED_TRACE(wire);
    // Both shards carry the same encrypted wire, with total set to twice its length, so the byte
    // count is met and only the unquoting can fail.
    std::vector<Shard> shards{{"0", Sign(text), std::to_string(wire.size()), ""}};
    shards[0].payload = *cipher.Encrypt(wire);
    shards.push_back(shards[0]);
    shards[1].seq = "1";
    shards[0].total = shards[1].total = std::to_string(wire.size() * 2);
    EXPECT_EQ(Reassemble(shards, &cipher).state, AssemblyState::kInvalid);
  }
}

TEST(Codec, GbkQuotingMatchesKnownBytes) {
  // Space is quoted as %20, while letters, digits and -_.~ pass through unchanged; 中 becomes its
  // two GBK bytes.
  EXPECT_EQ(*QuoteGBK("中 a-_.~Z9"), "%D6%D0%20a-_.~Z9");
  EXPECT_EQ(*UnquoteGBK("%D6%D0%20a"), "中 a");
  // Lower-case hex digits are accepted as well.
  EXPECT_EQ(*UnquoteGBK("%d6%d0"), "中");
  // A lone lead byte of a two-byte character is not GBK text.
  EXPECT_FALSE(UnquoteGBK("%D6").ok());
  // The codec's Adler32 returns a number, unlike Sign, which returns decimal text.
  EXPECT_EQ(Adler32("Wikipedia"), 0x11E60398u);
}

}  // namespace
}  // namespace oska::sim
