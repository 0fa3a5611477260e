/*
 * Finds the package-manager transaction a run made and the packages it altered, using only the
 * package manager's own history commands. GetTransactionId runs "<tool> history", then one "<tool>
 * history info <id>" for each table row in the listed order, and stops at the first whose "Command
 * Line" line holds the key. ParseAlteredPackages is pure and turns that info text into a map of
 * action words to packages. AnalyzeHistory chains the two. Every command starts with kLangPrefix
 * so that the English markers matched here appear.
 */
#include "msg/event/tools/package/pkg_history.h"

#include <algorithm>

#include <fmt/format.h>

#include "msg/event/tools/package/pkg_output.h"
#include "utils/cmd.h"

namespace oska::event::tools {
namespace {

// The map always holds these ten keys, even with no packages; a row whose word, after Alias, is
// not among them ends the section.
constexpr std::string_view kAlteredKeys[] = {
    "Install",   "Dep-Install", "Obsoleted",  "Obsoleting", "Erase",
    "Reinstall", "Downgrade",   "Downgraded", "Upgrade",    "Upgraded",
};

// No '\n' here, because the text arrives already split into lines.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace and drops empty pieces, so "  5 | x " gives "5", "|" and "x".
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Folds alternative spellings onto kAlteredKeys, so an "Update" row lands under "Upgrade".
std::string_view Alias(std::string_view action) {
  if (action == "Update") return "Upgrade";
  if (action == "Updated") return "Upgraded";
  if (action == "True-Install") return "Install";
  return action;
}

// The identifier as the history printed it; anything but digits is quoted for the shell.
std::string IdWord(std::string_view id) {
  if (std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(id);
  }
  return utils::ShellQuote(id);
}

}  // namespace

base::Result<TransactionMatch> GetTransactionId(const PkgHost& host, std::string_view key) {
  host.log.Debugf("history key: {}", key);
  base::Result<CmdReslut> tool = CheckYumInstallation(host);
  if (!tool.ok()) {
    host.log.Errorf("{}", tool.error());
    return tool.error();
  }
  if (tool->Code != 0) {
    // Without a tool there is no history to read; the check's text says why.
    base::Error err(tool->Message);
    host.log.Errorf("{}", err);
    return err;
  }

  const std::string list_cmd = fmt::format("{}{} history", kLangPrefix, tool->Message);
  host.log.Debug(list_cmd);
  utils::CmdResult list = host.runner->RunPackageCmd(list_cmd, kPkgCheckSeconds);
  if (list.error) {
    host.log.Errorf("{}", *list.error);
    return *list.error;
  }
  host.log.Debug(list.std_out);

  // Rows up to and including the dashed separator are the table header and are skipped.
  bool in_table = false;
  for (std::string_view row : SplitOutputLines(list.std_out)) {
    if (!in_table) {
      in_table = row.find("----------") != std::string_view::npos;
      continue;
    }
    std::vector<std::string_view> fields = Fields(row);
    if (fields.empty()) continue;
    // The first field of a row is taken as the transaction identifier.
    const std::string id(fields.front());
    host.log.Debugf("transaction id: {}", id);

    const std::string info_cmd =
        fmt::format("{}{} history info {}", kLangPrefix, tool->Message, IdWord(id));
    host.log.Debug(info_cmd);
    // One info command per row, each limited to kPkgCheckSeconds; a failure ends the whole walk
    // instead of skipping that row.
    utils::CmdResult info = host.runner->RunPackageCmd(info_cmd, kPkgCheckSeconds);
    if (info.error) {
      host.log.Errorf("{}", *info.error);
      return *info.error;
    }
    host.log.Debug(info.std_out);
    Lines detail = SplitOutputLines(info.std_out);
    for (const std::string& line : detail) {
      // Both texts must sit on the same line; the key is the repository-file path, which only one
      // run used.
      if (line.find("Command Line") != std::string::npos && line.find(key) != std::string::npos) {
        return TransactionMatch{id, std::move(detail)};
      }
    }
  }
  // No row matched: an empty id, which AnalyzeHistory turns into no map.
  return TransactionMatch{};
}

AlteredMap ParseAlteredPackages(const Lines& detail) {
  AlteredMap altered;
  for (std::string_view key : kAlteredKeys) altered[std::string(key)] = {};
  auto line = std::find_if(detail.begin(), detail.end(), [](const std::string& l) {
    return l.find("Packages Altered:") != std::string::npos;
  });
  if (line == detail.end()) return altered;
  for (++line; line != detail.end(); ++line) {
    std::vector<std::string_view> fields = Fields(*line);
    // A section row has exactly three fields; a blank or differently shaped line ends the section.
    if (fields.size() != 3) break;
    auto entry = altered.find(std::string(Alias(fields[0])));
    if (entry == altered.end()) break;
    // Only the second field, the package, is kept under its action.
    entry->second.emplace_back(fields[1]);
  }
  return altered;
}

base::Result<HistoryAnalysis> AnalyzeHistory(const PkgHost& host, std::string_view key) {
  base::Result<TransactionMatch> match = GetTransactionId(host, key);
  if (!match.ok()) return match.error();
  // No match gives an empty id and a null map, so the JSON shows alteredPkgs as null.
  if (match->id.empty()) return HistoryAnalysis{};
  return HistoryAnalysis{match->id, ParseAlteredPackages(match->detail)};
}

}  // namespace oska::event::tools
