#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace oska::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

// Two output characters per 12 input bits, so each 3-byte group costs two lookups.
constexpr std::array<char, 4096 * 2> MakePairTable() {
  std::array<char, 4096 * 2> table{};
  for (int v = 0; v < 4096; ++v) {
    table[static_cast<std::size_t>(2 * v)] = kAlphabet[v >> 6];
    table[static_cast<std::size_t>(2 * v + 1)] = kAlphabet[v & 63];
  }
  return table;
}
constexpr auto kPairs = MakePairTable();

// Symbol values already shifted into place for each of the four positions of a quantum; an
// invalid symbol sets bit 24 or above in every position, so one test covers all four.
constexpr std::uint32_t kBadSymbol = 0x01000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeShiftedTables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int pos = 0; pos < 4; ++pos) {
    for (int c = 0; c < 256; ++c) {
      const std::uint8_t d = kDecode[static_cast<std::size_t>(c)];
      t[static_cast<std::size_t>(pos)][static_cast<std::size_t>(c)] =
          d == kInvalid ? kBadSymbol : std::uint32_t{d} << (6 * (3 - pos));
    }
  }
  return t;
}
constexpr auto kShifted = MakeShiftedTables();

base::Error Illegal(std::size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  std::string out(n / 4 * 3 + 3, '\0');
  char* o = out.data();
  auto emit = [&o](std::uint32_t v, int bytes) {
    o[0] = static_cast<char>(v >> 16);
    if (bytes > 1) o[1] = static_cast<char>((v >> 8) & 0xFF);
    if (bytes > 2) o[2] = static_cast<char>(v & 0xFF);
    o += bytes;
  };
  auto is_break = [](char c) { return c == '\r' || c == '\n'; };

  std::uint32_t acc = 0;   // the symbols of the current quantum
  std::size_t filled = 0;  // how many symbols `acc` holds
  std::size_t i = 0;
  while (i < n) {
    // Fast path: four alphabet symbols in a row at the start of a quantum.
    if (filled == 0 && i + 4 <= n) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
      const std::uint32_t v =
          kShifted[0][p[0]] | kShifted[1][p[1]] | kShifted[2][p[2]] | kShifted[3][p[3]];
      if (v < kBadSymbol) {
        emit(v, 3);
        i += 4;
        continue;
      }
    }
    const char ch = text[i];
    if (is_break(ch)) {
      ++i;
      continue;
    }
    if (ch == '=') {
      // Padding completes the final quantum: "xx==" or "xxx=", then only line breaks may follow.
      if (filled < 2) return Illegal(i);
      std::size_t need = 4 - filled;
      std::size_t j = i;
      while (need > 0) {
        if (j >= n) return Illegal(n);
        if (is_break(text[j])) {
          ++j;
          continue;
        }
        if (text[j] != '=') return Illegal(j);
        --need;
        ++j;
      }
      while (j < n && is_break(text[j])) ++j;
      if (j < n) return Illegal(j);
      acc <<= 6 * (4 - filled);
      emit(acc, static_cast<int>(filled) - 1);
      filled = 0;
      break;
    }
    const std::uint8_t d = kDecode[static_cast<unsigned char>(ch)];
    if (d == kInvalid) return Illegal(i);
    acc = (acc << 6) | d;
    ++i;
    if (++filled == 4) {
      emit(acc, 3);
      acc = 0;
      filled = 0;
    }
  }
  // Symbols left over without padding: the text was cut short.
  if (filled != 0) return Illegal(n);
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace oska::base
