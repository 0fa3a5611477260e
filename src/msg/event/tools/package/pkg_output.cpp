/*
 * Reads a package-manager run from its output text alone. InstallErrorCheck searches standard
 * error for failed dependency resolution and builds code 8. InstallResultCheck sorts a finished
 * run into nothing done (5), not completed (10) or done (0). In the done case it adds the
 * dnf-style summary and the transaction found in the history. AnalyzeOutputV10 copies section
 * lines as they stand. AnalyzeOutputV7 parses each "name.arch epoch:version-release" entry and
 * pairs installed with removed names to find downgrades. A section is found only through a line
 * exactly equal to its header.
 */
#include "msg/event/tools/package/pkg_output.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "msg/event/tools/package/pkg_history.h"
#include "utils/text.h"

namespace oska::event::tools {
namespace {

const RE2& PackagePattern() {
  // For "bash.x86_64 0:5.1-2.el9" the groups are "bash", "x86_64", "0", "5.1" and "2.el9"; greedy
  // groups split at the last dot and the last dash, so "python3.11.x86_64" gives name
  // "python3.11".
  static const RE2 re(R"((\S+)\.(\S+) (\S+):(\S+)-(\S+))");
  return re;
}

const RE2& MissingDependencyPattern() {
  // The lazy first group stops at the first " needed by ", and the second group runs to the end of
  // that line, since RE2's "." does not match a line break by default.
  static const RE2 re(R"(nothing provides (.*?) needed by (.*))");
  return re;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The lines after the first line equal to `header`, up to the first empty one.
std::vector<std::string> RawSection(const Lines& lines, std::string_view header) {
  std::vector<std::string> out;
  auto it = std::find(lines.begin(), lines.end(), header);
  if (it == lines.end()) return out;
  // Only a truly empty line ends this section; a line of spaces is kept as an entry, unlike in
  // WalkPackages.
  for (++it; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
  return out;
}

// The same up to the first line that is blank, calling `each` with every package match.
template <class Each>
void WalkPackages(const Lines& lines, std::string_view header, Each each) {
  auto it = std::find(lines.begin(), lines.end(), header);
  if (it == lines.end()) return;
  // A whitespace-only line ends the section here.
  for (++it; it != lines.end() && !Trim(*it).empty(); ++it) {
    re2::StringPiece rest(*it);
    std::string name, arch, epoch, version, release;
    // FindAndConsume repeats along the line, so a line holding several packages yields one entry
    // each; the epoch is read but left out of the entry.
    while (RE2::FindAndConsume(&rest, PackagePattern(), &name, &arch, &epoch, &version, &release)) {
      each(name, fmt::format("{}-{}-{}.{}", name, version, release, arch));
    }
  }
}

void AddLine(std::string& summary, std::string_view label, const std::vector<std::string>& items) {
  // An empty section adds no line, so the summary names only the sections present.
  if (items.empty()) return;
  summary += fmt::format("{}{}\n", label, fmt::join(items, ", "));
}

std::vector<std::string> Values(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : m) out.push_back(entry);
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only standard output is kept; StdErr stays nullopt and shows as JSON null.
InstallData NoOp(Lines out_lines) {
  InstallData d;
  d.Code = kPkgCodeNoOp;
  d.Message = std::string(kNoOpText);
  d.StdOut = std::move(out_lines);
  return d;
}

}  // namespace

Lines SplitOutputLines(std::string_view text) {
  Lines lines;
  for (std::string_view line : utils::SplitLines(text)) lines.emplace_back(line);
  return lines;
}

bool HasLine(const Lines& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool SaysNothingToDo(const Lines& out_lines) {
  // Matched as whole lines, so text with trailing spaces or extra words does not count.
  for (std::string_view text : {"Nothing to do.", "No packages marked for update", "Nothing to do",
                                "Error: Nothing to do"}) {
    if (HasLine(out_lines, text)) return true;
  }
  return false;
}

CmdReslut InstallErrorCheck(std::string_view action_word, std::string_view std_out,
                            std::string_view std_err) {
  CmdReslut r;
  r.Stdout = SplitOutputLines(std_out);
  // Empty standard error gives an engaged empty list, which shows as [] rather than null.
  r.Stderr = std_err.empty() ? Lines{} : SplitOutputLines(std_err);

  // "Problem" takes precedence over "Error"; the dependency search starts at the first occurrence
  // and ignores the text before it.
  size_t start = std::string_view::npos;
  if (Contains(std_err, "Problem")) {
    start = std_err.find("Problem");
  } else if (Contains(std_err, "Error") && !Contains(std_err, "Complete") &&
             !Contains(std_err, "Error: Nothing to do")) {
    start = std_err.find("Error");
  }
  if (start == std::string_view::npos) return r;

  std::string found;
  re2::StringPiece rest(std_err.substr(start));
  std::string dependency, package;
  // Each match adds one sentence, so "nothing provides libfoo needed by bar-1.0" names bar-1.0 as
  // the package and libfoo as the missing dependency.
  while (RE2::FindAndConsume(&rest, MissingDependencyPattern(), &dependency, &package)) {
    found += fmt::format("软件包{}需要的依赖项{}无法找到,可能为软件包组中缺少依赖包;", package,
                         dependency);
  }
  // The code depends only on "Error" in standard error and no "Complete!" in standard output, so
  // text with only "Problem" keeps code 0 and discards the collected messages.
  if (Contains(std_err, "Error") && !Contains(std_out, "Complete!")) {
    r.Code = kPkgCodeDeps;
    r.Message = found.empty() ? fmt::format("检测软件包{}依赖关系时发现问题", action_word) : found;
  }
  return r;
}

InstallData InstallResultCheck(const PkgHost& host, std::string_view /*release*/,
                               std::string_view history_key, std::string_view action_word,
                               std::string_view std_out, std::string_view std_err) {
  Lines out_lines = SplitOutputLines(std_out);
  Lines err_lines = std_err.empty() ? Lines{} : SplitOutputLines(std_err);

  // Checked before completeness, because a run that reports "Nothing to do" on standard error
  // prints no "Complete!".
  if (HasLine(err_lines, "Nothing to do")) return NoOp(std::move(out_lines));
  if (!HasLine(out_lines, "Complete!")) {
    InstallData d;
    d.Code = kPkgCodeIncomplete;
    d.Message = fmt::format("{}软件包错误", action_word);
    d.StdOut = std::move(out_lines);
    d.StdErr = std::move(err_lines);
    return d;
  }
  if (SaysNothingToDo(out_lines)) return NoOp(std::move(out_lines));

  // Every completed run gets the dnf-style summary here; AnalyzeOutputV7 is not called on this
  // path.
  std::string summary = AnalyzeOutputV10(out_lines);
  // The transaction is over: reading what it did belongs to it, whatever stops meanwhile.
  PkgHost after = host;
  after.ctx = nullptr;
  base::Result<HistoryAnalysis> history = AnalyzeHistory(after, history_key);
  // A failed history read returns code -1 alone: the summary and both outputs are dropped.
  if (!history.ok()) {
    host.log.Errorf("{}", history.error());
    InstallData d;
    d.Code = kPkgCodeNoHistory;
    return d;
  }
  InstallData d;
  d.Message = std::move(summary);
  d.StdOut = std::move(out_lines);
  d.StdErr = std::move(err_lines);
  d.TransactionID = std::move(history->id);
  d.AlteredPkgs = std::move(history->altered);
  return d;
}

std::string AnalyzeOutputV10(const Lines& out_lines) {
  std::string summary;
  AddLine(summary, "已安装软件包：", RawSection(out_lines, "Installed:"));
  AddLine(summary, "已安装依赖软件包：", RawSection(out_lines, "Dependency Installed:"));
  // Both headers feed one line, with the "Updated:" entries first.
  AddLine(summary, "已升级软件包：",
          Concat(RawSection(out_lines, "Updated:"), RawSection(out_lines, "Upgraded:")));
  AddLine(summary, "已升级依赖软件包：",
          Concat(RawSection(out_lines, "Dependency Updated:"),
                 RawSection(out_lines, "Dependency Upgraded:")));
  AddLine(summary, "已降级软件包：", RawSection(out_lines, "Downgraded:"));
  AddLine(summary, "已删除软件包：", RawSection(out_lines, "Removed:"));
  return summary;
}

std::map<std::string, std::string> UpdateStatMap(const Lines& out_lines, std::string_view header) {
  std::map<std::string, std::string> out;
  WalkPackages(out_lines, header,
               [&](const std::string& name, std::string entry) { out[name] = std::move(entry); });
  return out;
}

std::string AnalyzeOutputV7(const Lines& out_lines) {
  std::map<std::string, std::string> installed = UpdateStatMap(out_lines, "Installed:");
  std::map<std::string, std::string> updated = UpdateStatMap(out_lines, "Updated:");
  std::map<std::string, std::string> downgraded = UpdateStatMap(out_lines, "Downgraded:");
  std::map<std::string, std::string> removed;
  // A package the run both installed and removed went to another version: yum shows a
  // downgrade that way, and the entry worth showing is the removed, higher one.
  WalkPackages(out_lines, "Removed:", [&](const std::string& name, std::string entry) {
    // Installed bash 5.0 and Removed bash 5.1 take bash out of installed and list the removed
    // entry, bash-5.1-..., as downgraded.
    if (installed.erase(name) > 0) {
      downgraded[name] = std::move(entry);
    } else {
      removed[name] = std::move(entry);
    }
  });

  std::string summary;
  AddLine(summary, "已安装软件包：", Values(installed));
  // Dependency sections are copied as raw lines, not parsed like the other sections.
  AddLine(summary, "已安装依赖软件包：", RawSection(out_lines, "Dependency Installed:"));
  AddLine(summary, "已升级软件包：", Values(updated));
  AddLine(summary, "已升级依赖软件包：", RawSection(out_lines, "Dependency Updated:"));
  AddLine(summary, "已降级软件包：", Values(downgraded));
  AddLine(summary, "已删除软件包：", Values(removed));
  return summary;
}

}  // namespace oska::event::tools
