/*
 * Identifies the host. The release comes from etc/.productinfo under the host root when that path
 * exists, otherwise from etc/redhat-release through versionPrefix, with a fixed default when the
 * file yields nothing. Architecture and processor count come from shell commands given a 30-second
 * limit, and FileExists and isDigit stand apart.
 */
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
#include "utils/text.h"
#include "utils/unicode.h"

namespace oska::utils {

namespace {

// Returned when a release file exists but no line yields a release, including when the file cannot
// be read.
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
      // A read error discards what was read so far, so a partly read file never passes for its
      // content; reading a directory fails here and yields empty.
      if (n < 0) data.clear();
      break;
    }
  }
  ::close(fd);
  return data;
}

// The first character of `word`, a whole UTF-8 sequence when it is not ASCII.
std::string_view FirstChar(std::string_view word) {
  // word must not be empty. A lead byte of 0xF0 or more takes 4 bytes, 0xE0 takes 3 and 0xC0 takes
  // 2; a stray continuation byte counts as one, and a truncated sequence is cut at the word's end.
  auto lead = static_cast<unsigned char>(word[0]);
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return word.substr(0, std::min(len, word.size()));
}

// Only the first line beginning with "release" counts: the text before its first '/', with every
// "release" and all spaces, tabs and CRs removed, so "release V7 (SP2)/x" gives "V7(SP2)". No such
// line gives the default.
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

}  // namespace

base::Result<std::string> GetOsRelease() { return GetOsRelease(base::HostRoot()); }

base::Result<std::string> GetOsRelease(const std::filesystem::path& host_root) {
  const std::string product_info = (host_root / "etc/.productinfo").string();
  if (CanExamine(product_info)) return ProductInfoRelease(ReadAll(product_info));

  const std::string redhat_release = (host_root / "etc/redhat-release").string();
  if (CanExamine(redhat_release)) {
    std::string release(kDefaultRelease);
    const std::string content = ReadAll(redhat_release);
    for (std::string_view line : SplitLines(content)) {
      // The last line with a recognised prefix wins; other lines leave the release unchanged.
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
  // For example, "CentOS Linux release 7.9.2009 (Core)" has "7.9.2009" as word 4 and gives
  // "CentOS7"; a matching line with too few words gives empty rather than reading past its words.
  for (const Rule& rule : kRules) {
    if (!line.starts_with(rule.begins)) continue;
    std::vector<std::string_view> words = Fields(line);
    if (words.size() < rule.word) return {};
    return "CentOS" + std::string(FirstChar(words[rule.word - 1]));
  }
  return {};
}

namespace {

// pipefail: a failing `arch` must not pass for an empty answer, which reads as aarch64.
constexpr std::string_view kArchCommand = "set -o pipefail; arch | tr -d '\\n'";

base::Result<std::string> ArchFrom(const CmdResult& r) {
  if (r.error) return *r.error;
  // Any output containing "x86" counts as x86_64; every other output, empty included, is aarch64.
  if (r.std_out.find("x86") != std::string::npos) return std::string("x86_64");
  return std::string("aarch64");
}

}  // namespace

base::Result<std::string> GetOsArch() {
  return ArchFrom(RunCmdSysctl(kArchCommand, kHostCmdSeconds));
}

base::Result<std::string> GetOsArch(CommandRunner& runner, const base::ContextPtr& ctx) {
  return ArchFrom(runner.RunCmdSysctl(ctx, kArchCommand, kHostCmdSeconds));
}

base::Result<int> GetCupNum() {
  const std::string cpuinfo = base::HostPath("/proc/cpuinfo").string();
  // Counts the lines of the host's cpuinfo that contain "processor"; the path is quoted for the
  // shell.
  CmdResult r =
      RunCmdSysctl("cat " + ShellQuote(cpuinfo) + " |grep \"processor\"|wc -l", kHostCmdSeconds);
  if (r.error) return *r.error;
  std::string_view text = Trim(r.std_out);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The trimmed output must be one number and nothing else; empty output, trailing text or an int
  // overflow is an error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Error(fmt::format("invalid processor count \"{}\"", text));
  }
  return n;
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // stat follows symlinks, so a link to a regular file counts, and so do devices and FIFOs.
  return !S_ISDIR(st.st_mode);
}

bool isDigit(std::string_view text) {
  // A malformed byte decodes to U+FFFD, which is no digit.
  const std::u32string chars = DecodeUtf8(text);
  return std::all_of(chars.begin(), chars.end(), IsDecimalDigit);
}

}  // namespace oska::utils
