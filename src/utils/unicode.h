// UTF-8 and Unicode helpers shared by the envelope decoder and host identification.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace oska::utils {

// U+FFFD, what a byte that is not part of well-formed UTF-8 decodes to.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code points of `text`; every byte that does not start a well-formed sequence becomes one
// U+FFFD, so the result never fails and counts characters as the server does.
std::u32string DecodeUtf8(std::string_view text);
// Walks `text` one code point at a time exactly as DecodeUtf8 reads it, without converting the
// rest: for reading a prefix of a large text.
struct Utf8Cursor {
  std::string_view text;
  std::size_t pos = 0;  // the byte the next code point starts at
  // The next code point; false at the end.
  bool Next(char32_t& c);
};
// The UTF-8 form of `text`; surrogates and values beyond U+10FFFF are written as U+FFFD.
std::string EncodeUtf8(std::u32string_view text);
// Appends the UTF-8 form of `c`, a Unicode scalar value (as Utf8Cursor yields them).
void AppendUtf8(std::string& out, char32_t c);
// True for a code point of the Unicode general category Nd (decimal digit).
bool IsDecimalDigit(char32_t c);

}  // namespace oska::utils
