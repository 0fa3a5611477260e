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
// The UTF-8 form of `text`; surrogates and values beyond U+10FFFF are written as U+FFFD.
std::string EncodeUtf8(std::u32string_view text);
// True for a code point of the Unicode general category Nd (decimal digit).
bool IsDecimalDigit(char32_t c);

}  // namespace oska::utils
