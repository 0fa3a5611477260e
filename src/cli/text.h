// Small text helpers of the CVE commands.
#pragma once

#include <string>
#include <string_view>

namespace oska::cli {

// `s` followed by blanks up to `width` characters (UTF-8 code points); longer texts stay whole.
inline std::string PadRight(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

inline std::string TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace oska::cli
