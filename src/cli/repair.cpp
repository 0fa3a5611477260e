/*
 * Builds the interactive repair step: the numbered CVE table, the selection loop and the repair
 * request. selectRepairCVE reads lines through LineIO and parses each blank-separated piece as one
 * position or a FIRST-LAST range. It toggles the collected positions in a running set and reprints
 * the table until "q". reportRepairCVES maps the set back to list entries, prints them and posts
 * one request for all of them, printing every outcome instead of returning it.
 */
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <ostream>

#include "cli/cli.h"
#include "cli/text.h"

namespace oska::cli {

namespace {

// A decimal integer, with the reason when the text is none.
base::Result<int> ParseDecimal(std::string_view text) {
  int v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a leading minus but no plus sign or blanks. Out of range is checked first,
  // so its own message wins. An empty text fails as not a number, and "12a" stops at "a" and is
  // rejected.
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) {
    return base::Error(fmt::format("\"{}\" is out of range", text));
  }
  if (text.empty() || ec != std::errc() || ptr != end) {
    return base::Error(fmt::format("\"{}\" is not a decimal number", text));
  }
  return v;
}

// Every separator makes a cut, so "1  2" gives "1", "" and "2", and an empty text gives one empty
// part.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    parts.push_back(
        s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string TableRow(std::string_view mark, std::string_view index, std::string_view cve,
                     std::string_view description) {
  return fmt::format("  {}  |  {}  |  {}  |  {}\n", PadRight(mark, 8), PadRight(index, 5),
                     PadRight(cve, 20), description);
}

}  // namespace

std::string printCVEList(const std::vector<types::CVE>& list, const std::set<int>& selected) {
  if (list.empty()) return "No CVE entries to display.\n";
  std::string out = TableRow("Selected", "Index", "CVE", "Description");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    out += TableRow(selected.count(position) ? "*" : " ", std::to_string(position), list[i].CveID,
                    list[i].CveDescription);
  }
  return out;
}

base::Result<std::vector<int>> rangeNumbers(int start, int end) {
  if (start > end) {
    return base::Error(fmt::format("start ({}) cannot be greater than end ({})", start, end));
  }
  // The count is taken in long long because end - start + 1 can exceed int: INT_MIN..INT_MAX is
  // 2^32 values and is refused.
  const long long count = static_cast<long long>(end) - start + 1;
  if (count > std::numeric_limits<int>::max()) {
    return base::Error(fmt::format("overflow detected: start ({}), end ({})", start, end));
  }
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(count));
  for (long long v = start; v <= end; ++v) out.push_back(static_cast<int>(v));
  return out;
}

base::Result<std::set<int>> selectRepairCVE(const std::vector<types::CVE>& list, LineIO& io) {
  std::ostream& out = io.out();
  const int size = static_cast<int>(list.size());
  std::set<int> selected;
  for (;;) {
    out << "please select CVE to be fixed, input format like:\"1\" \"1-2\" \"1 3\", reselect to "
           "cancel, input q to quit selection.\n"
        << "please select cve:";
    auto read = io.ReadLine();
    if (!read.ok()) return read.error();
    const std::string line = TrimSpace(*read);
    // Only an exact "q" after trimming ends the loop, and the selection made so far is returned.
    if (line == "q") return selected;

    std::vector<int> collected;
    for (std::string_view piece : SplitAt(line, ' ')) {
      if (piece.empty()) continue;
      const std::size_t hyphen = piece.find('-');
      out << fmt::format("hyphenIndex:{}\n",
                         hyphen == std::string_view::npos ? -1 : static_cast<long>(hyphen));
      if (hyphen == std::string_view::npos) {
        out << fmt::format("word:{}\n", piece);
        auto n = ParseDecimal(piece);
        // A piece that does not parse ends the whole dialogue with an error. An out-of-range
        // position only stops reading the rest of this line.
        if (!n.ok()) return base::Error("错误invalid start index: " + n.error().text());
        if (*n < 1 || *n > size) {
          out << "index out of range,please try input again\n";
          // Positions collected before the bad piece are still toggled below.
          break;
        }
        collected.push_back(*n);
        continue;
      }
      // A piece starting with '-' is skipped, so "-3" selects nothing.
      if (hyphen == 0) continue;
      const auto parts = SplitAt(piece, '-');
      // More than one hyphen, as in "1-2-3", gives three parts and abandons the rest of the line.
      if (parts.size() != 2) {
        out << fmt::format("invalid range format: {}", piece);
        break;
      }
      out << fmt::format("first:{}\n", parts[0]) << fmt::format("last:{}\n", parts[1]);
      auto first = ParseDecimal(parts[0]);
      if (!first.ok()) return base::Error("invalid firstN index: " + first.error().text());
      auto last = ParseDecimal(parts[1]);
      if (!last.ok()) return base::Error("invalid lastN index: " + last.error().text());
      // FIRST must be strictly below LAST, so "2-2" is refused, and both ends must lie within
      // 1..size.
      if (!(*first < *last && *first >= 1 && *last <= size)) {
        out << "firstN cannot be greater than lastN,please try input again\n";
        break;
      }
      auto range = rangeNumbers(*first, *last);
      if (!range.ok()) return range.error();
      collected.insert(collected.end(), range->begin(), range->end());
    }

    std::set<int> seen;
    for (int position : collected) {
      // Each position counts once per line, so "1 1-3" toggles 1, 2 and 3 once each. A position
      // chosen again on a later line is cancelled.
      if (!seen.insert(position).second) continue;
      out << fmt::format("selectListV:{}\n", position);
      // Choosing a selected position again cancels it.
      if (!selected.erase(position)) selected.insert(position);
    }
    out << printCVEList(list, selected);
  }
}

void reportRepairCVES(const std::vector<types::CVE>& list, const std::set<int>& selected,
                      const std::string& user, const std::string& password, bool upgraded_latest,
                      const utils::FileTool& tool, std::ostream& out) {
  if (list.empty() || selected.empty()) {
    out << "No CVEs to report\n";
    return;
  }
  // The set iterates in ascending order and positions beyond the list are dropped, so the printed
  // table and the request follow list order.
  std::vector<const types::CVE*> chosen;
  for (int position : selected) {  // ascending
    if (position >= 1 && position <= static_cast<int>(list.size())) {
      chosen.push_back(&list[static_cast<std::size_t>(position) - 1]);
    }
  }
  if (chosen.empty()) {
    out << "No valid CVEs found\n";
    return;
  }
  std::string table = fmt::format("|  {}  |  {}\n", PadRight("CVE", 20), "Description");
  for (const types::CVE* c : chosen) {
    table += fmt::format("|  {}  |  {}\n", PadRight(c->CveID, 20), c->CveDescription);
  }
  out << fmt::format("{} CVEs will be fixed \n", chosen.size()) << table;

  auto client_ip = tool.GetClientIp();
  if (!client_ip.ok()) {
    out << fmt::format("failed to get clientIp : {}\n", client_ip.error().text());
    return;
  }
  auto host = tool.GetHostIp();
  if (!host.ok()) {
    out << fmt::format("failed to get host IP: {}\n", host.error().text());
    return;
  }
  utils::RepairRequest request;
  // The request carries each entry's ID field, not its CveID, and sends the client IP as hostIp,
  // while the post goes to the host IP.
  for (const types::CVE* c : chosen) request.cveIds.push_back(c->ID);
  request.hostIp = *client_ip;
  request.upgradedLatest = upgraded_latest;
  auto response = tool.PostRepair(*host, request, user, password);
  if (!response.ok()) {
    out << response.error().text() << "\n";
    return;
  }
  // Success prints nothing further. Only a non-200 status, an undecodable body or a Code other
  // than "0" is reported.
  if (response->status != 200) {
    out << fmt::format("report  failed with status code {}\n", response->status);
    return;
  }
  auto answer = types::UnmarshalCVERespone(response->body);
  if (!answer.ok()) {
    out << fmt::format("report answer cannot be decoded: {}\n", answer.error().text());
    return;
  }
  if (answer->Code != "0") {
    out << fmt::format("report API returned non-zero code: {}\n", answer->Message);
  }
}

}  // namespace oska::cli
