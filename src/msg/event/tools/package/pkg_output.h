// Reading a package-manager run from its English output alone: dependency problems, the outcome
// of an install or update, and the Chinese summary of what changed, for dnf-style output and
// for the older yum-style output that puts several packages with their epochs on one line.
//
// Pure functions except InstallResultCheck, which reads the transaction history. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_records.h"

namespace oska::event::tools {

inline constexpr std::string_view kNoOpText =
    "未发生实际操作,可能的原因：1.软件包已安装，2.已安装的软件包版本更高3.软件仓库无对应的软件包";

// The text split at every "\n"; a trailing line break gives a last, empty line.
Lines SplitOutputLines(std::string_view text);

// True when some line is exactly `text`.
bool HasLine(const Lines& lines, std::string_view text);
// A standard output line that says the run had nothing to do ("Nothing to do.", ...).
bool SaysNothingToDo(const Lines& out_lines);

// Code 8 with the missing dependencies (or "检测软件包<action>依赖关系时发现问题") when standard
// error reports a failed resolution and the run did not complete; code 0 otherwise.
CmdReslut InstallErrorCheck(std::string_view action_word, std::string_view std_out,
                            std::string_view std_err);

// Code 5 (nothing done), 10 (not completed), 0 with the summary, the transaction and what it
// altered (found by `history_key`), or -1 when the history could not be read. `release` is not
// used.
InstallData InstallResultCheck(const PkgHost& host, std::string_view release,
                               std::string_view history_key, std::string_view action_word,
                               std::string_view std_out, std::string_view std_err);

// The summary of dnf-style output: up to six labelled lines, entries as they stand.
std::string AnalyzeOutputV10(const Lines& out_lines);
// The summary of yum-style output, where a package both installed and removed was downgraded.
std::string AnalyzeOutputV7(const Lines& out_lines);

// Package name -> "name-version-release.arch" for every "name.arch epoch:version-release" in
// the section under `header`; a later entry of the same name wins.
std::map<std::string, std::string> UpdateStatMap(const Lines& out_lines, std::string_view header);

}  // namespace oska::event::tools
