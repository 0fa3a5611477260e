#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace oska::base {
namespace {

TEST(Base64Test, StandardVectorsAndErrors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, coded] : vectors) {
    SCOPED_TRACE(coded);
    EXPECT_EQ(Base64Encode(plain), coded);
    auto d = Base64Decode(coded);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(*d, plain);
  }
  auto wrapped = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "foobar");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 5"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"====", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto d = Base64Decode(text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), error);
  }
}

// Bit by bit, as slow and plain as it gets: the reference for the fast paths.
std::string ReferenceEncode(const std::string& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) out += kAlphabet[(bits >> (held -= 6)) & 63];
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Long texts go through the 32-symbol steps where the CPU has them; every length, every byte
// value at every place of a step, and line breaks inside steps must come out as the table loop
// reads them.
TEST(Base64Test, LongTextsRoundTripAndEveryStrayByteIsFoundWhereItIs) {
  std::mt19937 random(7);
  std::string data;
  for (std::size_t length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    const std::string coded = Base64Encode(data);
    ASSERT_EQ(coded, ReferenceEncode(data));
    auto back = Base64Decode(coded);
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_EQ(*back, data);
    data += static_cast<char>(random());
  }
  std::string big(1 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  const std::string big_coded = Base64Encode(big);
  EXPECT_EQ(big_coded, ReferenceEncode(big));
  auto big_back = Base64Decode(big_coded);
  ASSERT_TRUE(big_back.ok());
  EXPECT_TRUE(*big_back == big);

  const std::string plain = data.substr(0, 72);  // 96 symbols: three steps
  const std::string coded = Base64Encode(plain);
  for (int byte = 0; byte < 256; ++byte) {
    if (InAlphabet(static_cast<unsigned char>(byte))) continue;
    for (std::size_t at : {0, 5, 31, 32, 47, 63, 64, 90}) {
      std::string text = coded;
      text[at] = static_cast<char>(byte);
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      auto d = Base64Decode(text);
      ASSERT_FALSE(d.ok());
      // A line break in place of a symbol leaves the text one short, and a '=' inside it ends
      // it early: both are found after the place.
      if (byte != '=' && byte != '\r' && byte != '\n') {
        EXPECT_EQ(d.error().text(), "illegal base64 data at input byte " + std::to_string(at));
      }
    }
  }
  std::string wrapped;
  for (std::size_t i = 0; i < coded.size(); i += 4)
    wrapped += coded.substr(i, 4) + (i % 76 == 72 ? "\r\n" : "");
  wrapped.insert(33, "\n");  // inside a quantum, inside a step
  auto unwrapped = Base64Decode(wrapped);
  ASSERT_TRUE(unwrapped.ok()) << unwrapped.error().text();
  EXPECT_EQ(*unwrapped, plain);
}

}  // namespace
}  // namespace oska::base
