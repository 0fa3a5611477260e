#include "utils/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "utils/cmd.h"

namespace oska::utils {

namespace {

constexpr std::string_view kDefaultRelease = "V10(SP1)";
constexpr std::uint64_t kHostCmdSeconds = 30;

bool CanExamine(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file, or nothing when it cannot be read (a directory, no permission).
std::string ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) data.clear();
      break;
    }
  }
  ::close(fd);
  return data;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// The first character of `word`, a whole UTF-8 sequence when it is not ASCII.
std::string_view FirstChar(std::string_view word) {
  auto lead = static_cast<unsigned char>(word[0]);
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return word.substr(0, std::min(len, word.size()));
}

std::string ProductInfoRelease(std::string_view content) {
  for (std::string_view line : SplitLines(content)) {
    if (!line.starts_with("release")) continue;
    std::string part(line.substr(0, line.find('/')));
    for (size_t at; (at = part.find("release")) != std::string::npos;) part.erase(at, 7);
    std::erase_if(part, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    return part;
  }
  return std::string(kDefaultRelease);
}

// Decodes one UTF-8 sequence at the front of `s`; false for malformed input.
bool DecodeRune(std::string_view& s, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    s.remove_prefix(1);
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (s.size() < len) return false;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  s.remove_prefix(len);
  return true;
}

// Unicode general category Nd (decimal digits), as ranges of code points.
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

bool IsDecimalDigit(char32_t cp) {
  auto it = std::upper_bound(kDecimalDigits.begin(), kDecimalDigits.end(), cp,
                             [](char32_t v, const auto& range) { return v < range.first; });
  if (it == kDecimalDigits.begin()) return false;
  --it;
  return cp <= it->second;
}

}  // namespace

base::Result<std::string> GetOsRelease() {
  const std::string product_info = base::HostPath("/etc/.productinfo").string();
  if (CanExamine(product_info)) return ProductInfoRelease(ReadAll(product_info));

  const std::string redhat_release = base::HostPath("/etc/redhat-release").string();
  if (CanExamine(redhat_release)) {
    std::string release(kDefaultRelease);
    const std::string content = ReadAll(redhat_release);
    for (std::string_view line : SplitLines(content)) {
      std::string prefix = versionPrefix(Trim(line));
      if (!prefix.empty()) release = std::move(prefix);
    }
    return release;
  }
  return base::Error("系统版本文件路径不存在");
}

std::string versionPrefix(std::string_view line) {
  struct Rule {
    std::string_view begins;
    size_t word;  // 1-based index of the word that carries the major release
  };
  static constexpr Rule kRules[] = {
      {"CentOS", 4},
      {"Red Hat Enterprise Linux Server release", 7},
      {"Red Hat Enterprise Linux release", 6},
  };
  for (const Rule& rule : kRules) {
    if (!line.starts_with(rule.begins)) continue;
    std::vector<std::string_view> words = Fields(line);
    if (words.size() < rule.word) return {};
    return "CentOS" + std::string(FirstChar(words[rule.word - 1]));
  }
  return {};
}

base::Result<std::string> GetOsArch() {
  // pipefail: a failing `arch` must not pass for an empty answer, which reads as aarch64.
  CmdResult r = RunCmdSysctl("set -o pipefail; arch | tr -d '\\n'", kHostCmdSeconds);
  if (r.error) return *r.error;
  if (r.std_out.find("x86") != std::string::npos) return std::string("x86_64");
  return std::string("aarch64");
}

base::Result<int> GetCupNum() {
  const std::string cpuinfo = base::HostPath("/proc/cpuinfo").string();
  CmdResult r =
      RunCmdSysctl("cat " + ShellQuote(cpuinfo) + " |grep \"processor\"|wc -l", kHostCmdSeconds);
  if (r.error) return *r.error;
  std::string_view text = Trim(r.std_out);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Error(fmt::format("invalid processor count \"{}\"", text));
  }
  return n;
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool isDigit(std::string_view text) {
  while (!text.empty()) {
    char32_t cp;
    if (!DecodeRune(text, cp) || !IsDecimalDigit(cp)) return false;
  }
  return true;
}

}  // namespace oska::utils
