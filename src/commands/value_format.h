// How the database console prints a stored value: the FORMAT word of `get` and `show`.
//
//   hex      lower-case hexadecimal of the bytes
//   int64    the first 8 bytes as a big-endian integer, printed unsigned
//   float64  the first 8 bytes as a little-endian IEEE 754 double, 6 decimals
//   bson     the value decoded as a BSON document, printed as relaxed extended JSON
//   geohash  the value decoded as a geohash: the centre of its cell
//   other    the bytes as they are
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace oska::commands {

std::string FormatValue(std::string_view value, std::string_view format);

}  // namespace oska::commands
