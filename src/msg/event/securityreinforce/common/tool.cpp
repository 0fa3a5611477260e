/*
 * Drives the hardening command through the shared command runner and turns each run into a Status
 * or a Result carrying the command's output. Every public method builds one command line and hands
 * it to Run, which logs it and runs it under the task's context with the 600-second time-out.
 * PlainFailure and Report then judge the run: Report looks at the runner's error, the exit code
 * and a marker the output must contain, while PlainFailure looks only at the error and the exit
 * code. The free parsers read the printed lists into indexes and names that the handlers pass back
 * to SelectTemplate. ReportExport alone touches a file: it reads the report the command wrote,
 * then deletes it through HostFiles.
 */
#include "msg/event/securityreinforce/common/tool.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/input_file.h"
#include "base/posix.h"
#include "utils/cmd.h"

namespace oska::event::securityreinforce::common {
namespace {

// Only these ASCII white-space characters are stripped by Trim; full-width or other non-ASCII
// spaces stay in the text.
constexpr std::string_view kWhite = " \t\r\n\v\f";

// Gives empty text when the runner reported no error, so the failure log then shows only the exit
// code.
std::string ErrorText(const utils::CmdResult& r) { return r.error ? r.error->text() : ""; }

// Every separator ends a field, so empty fields are kept and the result never has fewer than one
// element. For example, "1|a|" gives "1", "a" and "", and empty text gives one empty field. The
// views point into `text`, so they must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// An empty or all-blank input gives an empty view, and the result is a view into the caller's
// storage. For example, " a b\r\n" becomes "a b".
std::string_view Trim(std::string_view text) {
  std::size_t b = text.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(kWhite);
  return text.substr(b, e - b + 1);
}

ReinforceTool::ReinforceTool(std::shared_ptr<utils::CommandRunner> runner, base::ContextPtr ctx,
                             log::Logger logger)
    : runner_(std::move(runner)), ctx_(std::move(ctx)), logger_(std::move(logger)) {}

// log_command is false only for the report export.
utils::CmdResult ReinforceTool::Run(const std::string& command, bool log_command) {
  if (log_command) logger_.Info(command);
  return runner_->RunCmdSysctl(ctx_, command, kToolTimeoutSeconds);
}

// Success requires both no runner error and exit code 0. A runner error takes precedence and is
// returned as it is. Otherwise the non-zero exit code becomes a new Error that names it. The
// failure is logged before it is returned.
std::optional<base::Error> ReinforceTool::PlainFailure(const utils::CmdResult& r) {
  if (!r.error && r.exit_code == 0) return std::nullopt;
  logger_.Errorf("{}, code {}", ErrorText(r), r.exit_code);
  if (r.error) return *r.error;
  return base::Error(fmt::format("命令执行失败, 返回码: {}", r.exit_code));
}

base::Status ReinforceTool::CheckReinforceServer() {
  auto r = runner_->RunCmdSysctl(ctx_, "systemctl is-active --quiet security-reinforce.service",
                                 kToolTimeoutSeconds);
  // A check that outlived its time-out says nothing about the service.
  if (!r.error || r.error->text() == utils::kCmdTimeoutText) return base::Ok();
  // Any other runner error is replaced by the fixed kServiceDown text, so the runner's own message
  // is not passed on.
  return base::Error(std::string(kServiceDown));
}

base::Result<CurrentTemplate> ReinforceTool::TemplateStatus() {
  auto r = Run("security-reinforce -l");
  if (auto err = PlainFailure(r)) return *err;
  return ParseLog(r.std_out);
}

base::Status ReinforceTool::SelectTemplate(std::int64_t index) {
  auto r = Run(fmt::format("security-reinforce -t {}", index));
  if (auto err = PlainFailure(r)) return *err;
  return base::Ok();
}

base::Status ReinforceTool::DelTemplate(std::int64_t index) {
  // 2>&1 merges stderr into std_out, so the refusal phrase is found in one string wherever the
  // command printed it.
  auto r = Run(fmt::format("security-reinforce -d {} 2>&1", index));
  logger_.Info(r.std_out);
  std::optional<base::Error> err;
  if (r.error) {
    err = base::Error(fmt::format("{}, code {} {}", r.error->text(), r.exit_code, r.std_out));
  } else if (r.std_out.find("不可被删除") != std::string::npos) {
    err = base::Error(fmt::format("code {} {}", r.exit_code, r.std_out));
  }
  if (!err) return base::Ok();
  logger_.Error(err->text());
  return *err;
}

base::Result<std::string> ReinforceTool::TemplateImport(const std::filesystem::path& path) {
  // The path is shell-quoted because its last segment is taken from a URL. On success the merged
  // output is returned for the caller to read.
  auto r = Run(fmt::format("security-reinforce -i {} 2>&1", utils::ShellQuote(path.string())));
  if (auto err = PlainFailure(r)) return *err;
  return r.std_out;
}

base::Result<std::string> ReinforceTool::TemplateExport(const std::filesystem::path& directory) {
  auto r = Run(fmt::format("security-reinforce -e {} 2>&1", utils::ShellQuote(directory.string())));
  if (auto err = PlainFailure(r)) return *err;
  return r.std_out;
}

// Success needs no runner error, exit code 0 and, when `marker` is non-empty, the marker somewhere
// in the output; an empty marker accepts any output. On failure the error text is the command's
// own output, with the runner's error appended when there is one, so the command's message reaches
// the answer.
base::Result<std::string> ReinforceTool::Report(const std::string& command, std::string_view marker,
                                                bool log_output) {
  auto r = Run(command);
  if (log_output) logger_.Info(r.std_out);
  if (!r.error && r.exit_code == 0 &&
      (marker.empty() || r.std_out.find(marker) != std::string::npos)) {
    return r.std_out;
  }
  logger_.Errorf("{}, code {}", ErrorText(r), r.exit_code);
  if (r.error) return base::Error(fmt::format("{} {}", r.std_out, r.error->text()));
  return base::Error(r.std_out);
}

base::Result<std::string> ReinforceTool::Scan() {
  return Report("security-reinforce -s 2>&1", "扫描结果");
}

base::Result<std::string> ReinforceTool::execReinforce() {
  // The apply's report is worth keeping in the log whatever became of it.
  return Report("security-reinforce -f 2>&1", "加固结果", /*log_output=*/true);
}

base::Result<std::string> ReinforceTool::ExecUndo() {
  return Report("security-reinforce -r 2>&1", "还原结果");
}

base::Result<std::vector<reinfocedInfoList>> ReinforceTool::ReinfocedList() {
  // The empty marker means success here rests on the exit status alone.
  auto out = Report("security-reinforce -a 2>&1", "");
  if (!out.ok()) return out.error();
  logger_.Info(*out);
  auto list = ParseReinfocedList(*out);
  std::string shown;
  // "{{" and "}}" are fmt's escaped braces. For example, entries (3, a) and (5, b) are logged as
  // "[{3 a} {5 b}]", with the trailing space trimmed away.
  for (const auto& e : list) shown += fmt::format("{{{} {}}} ", e.Mid, e.Mname);
  logger_.Infof("已加固模板: [{}]", std::string(Trim(shown)));
  return list;
}

base::Result<std::string> ReinforceTool::ReportExport(HostFiles& files) {
  auto r = Run("security-reinforce -o report 2>&1", /*log_command=*/false);
  // Only the runner's error and the marker decide failure here; the exit code appears only in the
  // message.
  if (r.error || r.std_out.find(kReportMarker) == std::string::npos) {
    std::string text = r.error
                           ? fmt::format("{} {} code {}", r.std_out, r.error->text(), r.exit_code)
                           : fmt::format("{} code {}", r.std_out, r.exit_code);
    logger_.Error(text);
    return base::Error(std::move(text));
  }
  // The path is everything after the marker, trimmed, so any later output lines become part of it.
  const std::string path = ParseSecurityReportPathSimple(r.std_out);
  base::InputFile in(path);
  if (!in) {
    base::Error err(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    logger_.Errorf("读取文件错误:{}", err.text());
    return err;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a read failure; the eof and fail flags set by reading to the end are
  // normal.
  if (in.bad()) {
    base::Error err(fmt::format("read {}: {}", path, base::ErrnoText(errno)));
    logger_.Errorf("读取文件错误:{}", err.text());
    return err;
  }
  auto removed = files.Remove(path);
  // Remove yields false when nothing was removed, and that case is reported as if the file were
  // missing (ENOENT).
  if (!removed.ok() || !*removed) {
    // A report gone before its removal fails as the removal of a missing file does.
    const std::string why = removed.ok()
                                ? fmt::format("remove {}: {}", path, base::ErrnoText(ENOENT))
                                : removed.error().text();
    logger_.Error("清理目录失败");
    return base::Error(fmt::format("清理目录失败:{}", why));
  }
  // The content is returned only after the file is gone, so a failed removal discards what was
  // read.
  return content;
}

CurrentTemplate ParseLog(std::string_view output) {
  // The pattern matches the heading, then a newline, a line of dashes, another newline, and
  // captures the rest of the next line; in RE2 "." does not match a newline. Trim then drops any
  // trailing "\r" from the captured name.
  static const RE2 kSelected("当前选择的模板：\\s*\\n\\s*[-]+\\s*\\n\\s*(.+)");
  CurrentTemplate t;
  std::string name;
  if (RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), kSelected, &name)) {
    t.currentTemplate = std::string(Trim(name));
  }
  // The "^" anchors the pattern to the start of the trimmed line. For example, "12|name|x" is
  // kept, while "a|b" and "x 12|y" are not.
  static const RE2 kListLine("^\\d+\\|");
  for (std::string_view line : Split(output, '\n')) {
    std::string_view trimmed = Trim(line);
    if (trimmed.find('|') == std::string_view::npos) continue;
    if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), kListLine)) {
      t.TemplateList.emplace_back(trimmed);
    }
  }
  return t;
}

// The first line whose untrimmed second field equals `name` and whose first field is a valid index
// wins. Lines whose index fails ParseIndex are skipped rather than treated as errors. When no line
// matches, the pair is {0, false}, and that 0 is not an index.
std::pair<std::int64_t, bool> Contains(const std::vector<std::string>& list,
                                       std::string_view name) {
  for (const std::string& line : list) {
    auto fields = Split(line, '|');
    if (fields.size() < 2 || fields[1] != name) continue;
    auto index = ParseIndex(std::string(fields[0]));
    if (index.ok()) return {*index, true};
  }
  return {0, false};
}

// For example, output "...<marker> /path/r\n" gives "/path/r". Output without the marker gives an
// empty string.
std::string ParseSecurityReportPathSimple(std::string_view output) {
  std::size_t at = output.find(kReportMarker);
  if (at == std::string_view::npos) return "";
  return std::string(Trim(output.substr(at + kReportMarker.size())));
}

std::vector<reinfocedInfoList> ParseReinfocedList(std::string_view output) {
  std::vector<reinfocedInfoList> list;
  // Trimming first keeps leading and trailing blank lines out of the list. The fields themselves
  // stay untrimmed, so "3 | a" gives Mid "3 ", which ParseIndex later refuses.
  for (std::string_view line : Split(Trim(output), '\n')) {
    if (line.empty()) continue;
    auto fields = Split(line, '|');
    if (fields.size() < 2) continue;
    list.push_back({std::string(fields[0]), std::string(fields[1])});
  }
  return list;
}

base::Result<std::int64_t> ParseIndex(const std::string& text) {
  // Digits only: a sign or blank is refused, so no index ever reads as an option.
  bool digits = !text.empty() && text.size() <= 18 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return base::Error(fmt::format("invalid template index \"{}\"", text));
  return static_cast<std::int64_t>(std::stoll(text));
}

}  // namespace oska::event::securityreinforce::common
