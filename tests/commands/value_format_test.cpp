// The console's value formats, on values made for each case.
#include "commands/value_format.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace oska::commands {
namespace {

std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned b : bytes) s += static_cast<char>(b);
  return s;
}

std::string LittleEndian(double d) {
  unsigned char raw[8];
  std::memcpy(raw, &d, 8);  // the test machine is little-endian, like the format
  return std::string(reinterpret_cast<char*>(raw), 8);
}

std::string BsonDocument() {
  bson_t* doc = BCON_NEW("name", BCON_UTF8("agent"), "n", BCON_INT32(7));
  std::string out(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  return out;
}

TEST(FormatValue, EachFormat) {
  struct Case {
    const char* name;
    std::string value;
    const char* format;
    std::string want;
  };
  const Case cases[] = {
      {"text by default", "hello", "", "hello"},
      {"unknown word is text", "hello", "yaml", "hello"},
      {"hex", Bytes({0x00, 0xAB, 0x7f, 0x10}), "hex", "00ab7f10"},
      {"hex of nothing", "", "hex", ""},
      {"int64 big-endian", Bytes({0, 0, 0, 0, 0, 0, 0x01, 0x02}), "int64", "258"},
      {"int64 unsigned", Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "int64",
       "18446744073709551615"},
      {"int64 reads the first 8 bytes", Bytes({0, 0, 0, 0, 0, 0, 0, 5, 9, 9}), "int64", "5"},
      {"int64 too short", "abc", "int64", "Value has 3 bytes, int64 needs 8!"},
      {"float64 little-endian", LittleEndian(3.25), "float64", "3.250000"},
      {"float64 negative", LittleEndian(-0.5), "float64", "-0.500000"},
      {"float64 too short", "", "float64", "Value has 0 bytes, float64 needs 8!"},
      {"bson document", BsonDocument(), "bson", R"({ "name" : "agent", "n" : 7 })"},
      {"bson garbage", "not a document", "bson", "Error converting!"},
      {"bson truncated", BsonDocument().substr(0, 10), "bson", "Error converting!"},
      {"geohash", "ezs42", "geohash", "lat: 42.604980 lng: -5.603027"},
      {"geohash upper case", "EZS42", "geohash", "lat: 42.604980 lng: -5.603027"},
      {"geohash bad letter", "ezs4a", "geohash", "Error converting!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.value, c.format), c.want);
  }
}

}  // namespace
}  // namespace oska::commands
