/*
 * Parses the hardening command's text reports. Output is first cleaned of terminal escape codes by
 * StripControl and split into lines by Lines. ItemTable and SummaryFields then collect either
 * "item|result" rows or full-width-colon "key：value" lines into ordered maps. ToObject turns those
 * maps into JSON objects.
 */
#include "msg/event/securityreinforce/common/report.h"

#include <re2/re2.h>

#include "msg/event/securityreinforce/common/tool.h"

namespace oska::event::securityreinforce::common {

std::string StripControl(std::string_view text, bool any_letter) {
  // Both expressions are compiled once, on first call, and reused. kColour removes only SGR
  // sequences ending in "m".
  static const RE2 kColour("\\x1b\\[[0-9;]*m");
  static const RE2 kControl("\\x1b\\[[0-9;]*[a-zA-Z]");
  std::string out(text);
  RE2::GlobalReplace(&out, any_letter ? kControl : kColour, "");
  return out;
}

// A trailing newline yields a final empty string: "a\nb\n" gives ["a","b",""], and "" gives [""].
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::map<std::string, std::string> ItemTable(const std::vector<std::string>& lines,
                                             std::size_t from, std::size_t to) {
  std::map<std::string, std::string> items;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    // Rows with "---" are table rules and are skipped, as are rows with no bar at all.
    if (line.find('|') == std::string_view::npos || line.find("---") != std::string_view::npos) {
      continue;
    }
    std::size_t bar = line.find('|');
    // A row with a second "|" has more than two columns and is ignored. A later row with the same
    // item overwrites an earlier one.
    if (line.find('|', bar + 1) != std::string_view::npos) continue;
    std::string_view item = Trim(line.substr(0, bar));
    std::string_view result = Trim(line.substr(bar + 1));
    if (item.empty() || result.empty() || item == "安全加固项") continue;
    items[std::string(item)] = std::string(result);
  }
  return items;
}

void SummaryFields(const std::vector<std::string>& lines, std::size_t from,
                   std::initializer_list<std::string_view> keys,
                   std::map<std::string, types::Json>& out) {
  // The full-width colon is three bytes in UTF-8, so the value starts at at + kColon.size(), not
  // at + 1. Only the first colon splits a line, so the value may contain more colons.
  constexpr std::string_view kColon = "：";
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    std::size_t at = line.find(kColon);
    if (at == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, at));
    for (std::string_view k : keys) {
      // A key repeated further down overwrites the earlier value.
      if (k == key) out[std::string(k)] = std::string(Trim(line.substr(at + kColon.size())));
    }
  }
}

// std::map iterates in key order, so the object's members come out sorted.
types::Json ToObject(const std::map<std::string, std::string>& entries) {
  types::Json j = types::Json::object();
  for (const auto& [k, v] : entries) j[k] = v;
  return j;
}

types::Json ToObject(const std::map<std::string, types::Json>& entries) {
  types::Json j = types::Json::object();
  for (const auto& [k, v] : entries) j[k] = v;
  return j;
}

}  // namespace oska::event::securityreinforce::common
