/*
 * Implements the server-side text codecs: an Adler-32 sum through zlib, a hand-written UTF-8
 * validator that counts code points, and GBK percent-quoting in both directions. QuoteGBK converts
 * UTF-8 to GBK with Convert and then escapes each byte outside the set IsKept accepts; UnquoteGBK
 * takes the steps in reverse, accepting only kept bytes and escapes before converting the GBK
 * bytes back. Both directions share IsKept, so the quoted form only holds characters the unquoter
 * accepts, and every failure comes back as an error result naming a byte offset instead of a
 * partial string.
 */
#include "codec.h"

#include <fmt/format.h>
#include <iconv.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

namespace oska::sim {
namespace {

bool IsKept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Converts all of `in` between two iconv character sets; refuses invalid or incomplete input
// instead of skipping it, so a damaged text never passes as a shorter one.
base::Result<std::string> Convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return base::Error(fmt::format("iconv {} -> {} unavailable", from, to));
  }
  // Closes the descriptor on every return below, error paths included.
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  std::string out;
  // A first guess of twice the input plus 16; on E2BIG the buffer doubles and the loop resumes
  // where iconv stopped, since `used` is recomputed from what is left.
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t used = 0;
  while (src_left > 0) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // Offset of the first byte iconv could not take, counted from how much input remains.
    std::size_t offset = in.size() - src_left;
    if (errno == EILSEQ) {
      return base::Error(fmt::format("invalid {} sequence at byte {}", from, offset));
    }
    return base::Error(fmt::format("incomplete {} sequence at byte {}", from, offset));
  }
  out.resize(used);
  return out;
}

}  // namespace

std::uint32_t Adler32(std::string_view data) {
  uLong a = adler32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large inputs in pieces.
  while (!data.empty()) {
    // 1 << 30 fits in zlib's uInt, so a 3 GiB input goes in as three calls that continue the same
    // sum.
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(a);
}

base::Result<std::size_t> CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return base::Error(fmt::format("invalid UTF-8 at byte {}", i));
    }
    if (i + len > text.size()) return base::Error(fmt::format("truncated UTF-8 at byte {}", i));
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return base::Error(fmt::format("invalid UTF-8 at byte {}", i));
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length; rejects overlong forms such as C0 80, which decodes to 0, below
    // the two-byte minimum 0x80, as well as surrogates and values past U+10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return base::Error(fmt::format("invalid UTF-8 at byte {}", i));
    }
    i += len;
    ++count;
  }
  return count;
}

base::Result<std::string> QuoteGBK(std::string_view utf8) {
  auto gbk = Convert("GBK", "UTF-8", utf8);
  if (!gbk.ok()) return gbk.error();
  std::string out;
  out.reserve(gbk->size() * 3);
  for (unsigned char c : *gbk) {
    if (IsKept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // A space, GBK byte 0x20, becomes "%20"; every byte of a Chinese character is escaped
      // likewise.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::string> UnquoteGBK(std::string_view quoted) {
  std::string gbk;
  gbk.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    auto c = static_cast<unsigned char>(quoted[i]);
    if (c == '%') {
      // Needs two more characters after the '%': a trailing "%4" is refused rather than read past
      // the end.
      bool room = i + 2 < quoted.size();
      int hi = room ? HexValue(quoted[i + 1]) : -1;
      int lo = room ? HexValue(quoted[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Error(fmt::format("bad percent escape at byte {}", i));
      }
      gbk.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (IsKept(c)) {
      gbk.push_back(static_cast<char>(c));
    } else {
      return base::Error(fmt::format("unexpected byte 0x{:02X} at {} in a quoted text", c, i));
    }
  }
  return Convert("UTF-8", "GBK", gbk);
}

}  // namespace oska::sim
