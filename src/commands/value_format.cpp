/*
 * Turns the raw bytes of a stored value into printable text according to a format word.
 * FormatValue picks one helper by exact, case-sensitive match and returns the bytes unchanged for
 * any unknown word. Decoding failures come back as text rather than as an error, so the caller
 * always has something to print.
 */
#include "commands/value_format.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace oska::commands {

namespace {

constexpr std::string_view kConvertError = "Error converting!";

std::string Hex(std::string_view value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (unsigned char c : value) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

// Reading 8 bytes out of a shorter value would show whatever lies behind it; say so instead.
std::string TooShort(std::string_view value, std::string_view format) {
  return fmt::format("Value has {} bytes, {} needs 8!", value.size(), format);
}

std::string Int64(std::string_view value) {
  if (value.size() < 8) return TooShort(value, "int64");
  std::uint64_t v = 0;
  // Bytes shift in from the most significant end, so 00 00 00 00 00 00 01 00 gives 256; bytes past
  // the eighth are ignored.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(value[i]);
  return fmt::format("{}", v);
}

std::string Float64(std::string_view value) {
  if (value.size() < 8) return TooShort(value, "float64");
  std::uint64_t bits = 0;
  // Looping from byte 7 down makes byte 0 the least significant, so the bytes are read
  // little-endian before their bits are copied into the double.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(value[i]);
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return fmt::format("{:.6f}", d);
}

std::string Bson(std::string_view value) {
  bson_t doc;
  // bson_init_static borrows the value's bytes without copying them; together with the validation
  // below it rejects bytes that do not form a well-formed document.
  if (!bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(value.data()), value.size())) {
    return std::string(kConvertError);
  }
  std::size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) return std::string(kConvertError);
  std::size_t length = 0;
  char* json = bson_as_relaxed_extended_json(&doc, &length);
  if (json == nullptr) return std::string(kConvertError);
  std::string out(json, length);
  bson_free(json);
  return out;
}

std::string Geohash(std::string_view value) {
  static constexpr std::string_view kAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  double lat[2] = {-90.0, 90.0};
  double lng[2] = {-180.0, 180.0};
  bool even = true;  // bits alternate, longitude first
  for (char raw : value) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    const std::size_t index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::string(kConvertError);
    // Each character carries 5 bits, highest first; each bit halves the longitude or the latitude
    // range in turn, keeping the upper half for a 1.
    for (int bit = 4; bit >= 0; --bit) {
      double* range = even ? lng : lat;
      const double mid = (range[0] + range[1]) / 2;
      if ((index >> bit) & 1) {
        range[0] = mid;
      } else {
        range[1] = mid;
      }
      even = !even;
    }
  }
  // The centre of the remaining cell is printed; an empty value leaves both ranges whole and
  // prints lat 0 and lng 0.
  return fmt::format("lat: {:f} lng: {:f}", (lat[0] + lat[1]) / 2, (lng[0] + lng[1]) / 2);
}

}  // namespace

std::string FormatValue(std::string_view value, std::string_view format) {
  if (format == "hex") return Hex(value);
  if (format == "int64") return Int64(value);
  if (format == "float64") return Float64(value);
  if (format == "bson") return Bson(value);
  if (format == "geohash") return Geohash(value);
  return std::string(value);
}

}  // namespace oska::commands
