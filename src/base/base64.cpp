#include "base/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define OSKA_BASE64_AVX2 1
#endif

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

#ifdef OSKA_BASE64_AVX2
// Results and shards run to megabytes, and the table loops below were most of the payload
// cipher's time. With AVX2 both directions take 32 symbols per step: the bytes are spread into
// 6-bit fields with shuffles and multiplies, and symbols are told apart by their high nibble.
// The table loops still handle what the vector steps leave: the tail, line breaks, padding and
// every error, so the accepted texts and the error offsets stay theirs exactly.

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Encodes 24 bytes into 32 symbols per step while 28 bytes are readable (each lane loads 16 bytes
// and uses 12). Returns the bytes consumed, a multiple of 24.
__attribute__((target("avx2"))) std::size_t EncodeAvx2(const unsigned char* in, std::size_t n,
                                                       char* out) {
  // Per 32-bit field, the group s0 s1 s2 as the bytes s1 s0 s2 s1, so that each 6-bit index
  // lies within one 16-bit half for the multiplies below.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from the 6-bit value to its symbol, by range: A-Z, a-z, 0-9 (ten entries), '+', '/'.
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; done + 28 <= n; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i groups =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    // Fields 0 and 2 shifted down by a high multiply, fields 1 and 3 up by a low one.
    const __m256i even = _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i odd = _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(even, odd);
    // Range index: 0 for 0-25, 1 for 26-51, 2-11 for 52-61, 12 for 62, 13 for 63.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return done;
}

// Decodes 32 alphabet symbols into 24 bytes per step while 32 symbols remain, and stops before
// the first step that holds anything else. Returns the symbols consumed, a multiple of 32.
__attribute__((target("avx2"))) std::size_t DecodeAvx2(const unsigned char* in, std::size_t n,
                                                       char* out) {
  // A byte is a symbol unless the class bits of its low nibble and of its high nibble meet.
  // High nibble classes: 2 -> 0x01, 3 -> 0x02, 4 and 6 -> 0x04, 5 and 7 -> 0x08, others 0x10
  // (never a symbol). Low nibble entries: the classes in which that low nibble is no symbol.
  const __m256i low_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                               0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
                                                0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Symbol to value by high nibble ('/' is moved to entry 1): '/' +16, '+' +19, digits +4,
  // capitals -65, small letters -71.
  const __m256i deltas = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // The shuffles look at bits 0-3 and 7 of an index only; the mask clears bit 7 and keeps the
  // nibble ('/' is 0x2F, so the same constant finds it).
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i gather =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0);
  std::size_t done = 0;
  for (; done + 32 <= n; done += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_classes, low),
                            _mm256_shuffle_epi8(high_classes, high))) {
      break;
    }
    const __m256i slash = _mm256_cmpeq_epi8(text, nibble);
    const __m256i values =
        _mm256_add_epi8(text, _mm256_shuffle_epi8(deltas, _mm256_add_epi8(high, slash)));
    // Four 6-bit values to one 24-bit field: pairs to 12 bits, then pairs of those.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i fields = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(fields, gather), pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}
#endif

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out(Base64EncodedSize(data.size()), '\0');
  Base64EncodeInto(data, out.data());
  return out;
}

void Base64EncodeInto(std::string_view data, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  char* o = out;
  std::size_t i = 0;
#ifdef OSKA_BASE64_AVX2
  if (HasAvx2()) {
    i = EncodeAvx2(in, n, o);
    o += i / 3 * 4;
  }
#endif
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
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

base::Result<std::string> Base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  // Junk is mostly refused within its first bytes, so the output starts small and takes its full
  // size once the text has decoded that far: a refused text costs no memory of its size.
  const std::size_t full = n / 4 * 3 + 3;
  std::string out(std::min<std::size_t>(full, 256), '\0');
  char* o = out.data();
  auto room = [&] { return static_cast<std::size_t>(out.data() + out.size() - o); };
  auto make_room = [&](std::size_t bytes) {
    if (room() >= bytes) return;
    const std::size_t at = static_cast<std::size_t>(o - out.data());
    out.resize(full);
    o = out.data() + at;
  };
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
#ifdef OSKA_BASE64_AVX2
  const bool vector = HasAvx2();
#endif
  while (i < n) {
    make_room(3);
#ifdef OSKA_BASE64_AVX2
    // At the start of a quantum, as many 32-symbol steps as there are; again after a line break.
    if (vector && filled == 0 && i + 32 <= n) {
      make_room(24);
      const std::size_t done = DecodeAvx2(reinterpret_cast<const unsigned char*>(text.data() + i),
                                          std::min(n - i, room() / 24 * 32), o);
      i += done;
      o += done / 4 * 3;
      if (done > 0) continue;
    }
#endif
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
