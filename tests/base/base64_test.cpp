#include "base/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace oska::base
