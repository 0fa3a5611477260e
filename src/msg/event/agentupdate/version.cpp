/*
 * Turns rpm query output into a "version-release-arch" text, orders two such texts by their
 * numeric parts, and maps an OS release text to a package tag. compareVersion parses each side
 * with ParseParts, which cuts on '-' and '.' through Split and converts each piece with Integer,
 * then compares four numbers in declaration order.
 */
#include <charconv>
#include <compare>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "msg/event/agentupdate/agentupdate.h"
#include "utils/text.h"

namespace oska::event::agentupdate {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Keeps empty pieces and returns at least one: "" gives one empty piece, "a--b" gives "a", "",
// "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The whole piece must be digits: an empty piece or one with trailing text such as "3a" fails,
// naming `whole` in the error.
base::Result<std::int64_t> Integer(std::string_view text, std::string_view whole) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Error(fmt::format("invalid version part \"{}\" in \"{}\"", text, whole));
  }
  return v;
}

struct Parts {
  std::int64_t major = 0, minor = 0, patch = 0, release = 0;
  auto operator<=>(const Parts&) const = default;
};

base::Result<Parts> ParseParts(std::string_view text) {
  std::vector<std::string_view> fields = Split(text, '-');
  if (fields.size() < 2) {
    return base::Error(fmt::format("version \"{}\" has no release", text));
  }
  Parts p;
  std::vector<std::string_view> dotted = Split(fields[0], '.');
  if (dotted.size() == 2 || dotted.size() == 3) {
    std::int64_t* into[] = {&p.major, &p.minor, &p.patch};
    for (std::size_t i = 0; i < dotted.size(); ++i) {
      auto v = Integer(dotted[i], text);
      if (!v.ok()) return v.error();
      *into[i] = *v;
    }
  }
  // Only the release's first dotted piece counts: "1.2.3-4.el7-x86_64" gives release 4, and the
  // third field is ignored.
  auto release = Integer(Split(fields[1], '.')[0], text);
  if (!release.ok()) return release.error();
  p.release = *release;
  return p;
}

}  // namespace

// The first matching test wins, so a text holding both "V7" and "V11" gives "vx7"; a text matching
// none of the first three and naming neither CentOS nor Red Hat gives "tq10".
std::string PackageReleaseTag(std::string_view release) {
  auto has = [&](std::string_view s) { return release.find(s) != std::string_view::npos; };
  if (has("V7")) return "vx7";
  if (has("V10(8")) return "vx8";
  if (has("V11")) return "tq11";
  if (!has("CentOS") && !has("Red Hat")) return "tq10";
  return std::string(release);
}

std::string parseVersion(std::string_view text) {
  std::string version, release, arch;
  auto value = [](std::string_view line) {
    std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string()
                                           : std::string(utils::Trim(line.substr(colon + 1)));
  };
  // A later line with the same prefix overwrites an earlier one; "Version : 2.1.0" yields "2.1.0",
  // the trimmed text after the first colon.
  for (std::string_view raw : utils::SplitLines(text)) {
    std::string_view line = utils::Trim(raw);
    if (line.size() >= 7 && StartsWith(line, "Version")) {
      version = value(line);
    } else if (StartsWith(line, "Release")) {
      release = value(line);
    } else if (line.size() >= 12 && StartsWith(line, "Architecture")) {
      arch = value(line);
    }
  }
  if (version.empty() || release.empty() || arch.empty()) return "";
  return fmt::format("{}-{}-{}", version, release, arch);
}

base::Result<int> compareVersion(std::string_view a, std::string_view b) {
  auto pa = ParseParts(a);
  if (!pa.ok()) return pa.error();
  auto pb = ParseParts(b);
  if (!pb.ok()) return pb.error();
  // "1.2.3-4" against "1.2.10-1" gives -1: patch 3 < 10 decides before the release is looked at.
  if (*pa > *pb) return 1;
  if (*pa < *pb) return -1;
  return 0;
}

}  // namespace oska::event::agentupdate
