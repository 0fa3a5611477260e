/*
 * Converts between UTF-8 and code points and tests for decimal digits. Utf8Cursor::Next is the one
 * decoder: DecodeUtf8 drives it to the end, and each byte that does not start a well-formed
 * sequence becomes one U+FFFD while decoding resumes at the next byte. EncodeUtf8 replaces values
 * that are not scalar values before AppendUtf8 writes their one- to four-byte form. IsDecimalDigit
 * binary-searches a table of inclusive code-point ranges sorted by start.
 */
#include "utils/unicode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace oska::utils {
namespace {

// First and last code point of every run of decimal digits (general category Nd). Every run is
// ten digits from a zero, except the mathematical digit sets, which form one run.
constexpr std::array<std::pair<char32_t, char32_t>, 64> kDecimalDigits = {{
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
}};

}  // namespace

// Expects a scalar value (EncodeUtf8 replaces others first); the length follows the value: below
// 0x80 one byte, below 0x800 two, below 0x10000 three, else four, e.g. U+00E9 gives C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsDecimalDigit(char32_t c) {
  // upper_bound finds the first range starting above c, so only the range before it can hold c:
  // for 0x665 that is {0x660, 0x669}, which does. This needs the table sorted by start with no
  // overlaps.
  auto it = std::upper_bound(kDecimalDigits.begin(), kDecimalDigits.end(), c,
                             [](char32_t v, const auto& range) { return v < range.first; });
  // c lies below the first range's start, e.g. anything under 0x30.
  if (it == kDecimalDigits.begin()) return false;
  --it;
  return c <= it->second;
}

bool Utf8Cursor::Next(char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t& i = pos;
  if (i >= n) return false;
  const unsigned char b = p[i];
  if (b < 0x80) {
    out = b;
    ++i;
    return true;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // Lead bytes C0 and C1 could only encode values below 0x80 and bytes above F4 values past
  // U+10FFFF, so they get no length and decode as invalid, as do stray continuation bytes 80–BF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07, min = 0x10000;
  }
  // A sequence cut off by the end of the text is invalid, as is one with a following byte that is
  // not 10xxxxxx.
  bool ok = len > 0 && i + len <= n;
  for (std::size_t k = 1; ok && k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) {
      ok = false;
    } else {
      c = (c << 6) | (p[i + k] & 0x3F);
    }
  }
  // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800); the other tests reject values
  // past U+10FFFF and surrogates.
  if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
  if (ok) {
    out = c;
    i += len;
  } else {
    out = kReplacementChar;
    // An invalid sequence consumes only its first byte, so a valid character after a truncated one
    // is still read: C3 41 gives U+FFFD then 'A'.
    ++i;
  }
  return true;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count bounds the number of code points.
  out.reserve(text.size());
  Utf8Cursor cursor{text};
  char32_t c;
  while (cursor.Next(c)) out.push_back(c);
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  // Each code point needs at least one byte, so this reserves the least the output can take.
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace oska::utils
