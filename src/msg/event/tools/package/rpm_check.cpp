#include "msg/event/tools/package/rpm_check.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/cmd.h"
#include "utils/text.h"

namespace oska::event::tools {
namespace {

std::string OneLine(std::string_view output) {
  std::string out;
  for (char c : utils::Trim(output)) out += (c == '\n') ? ' ' : c;
  return out;
}

}  // namespace

base::Status JudgeRpmCheck(int exit_code, std::string_view output) {
  // Each check is one indented line "<what>: <verdict>"; the file's own line ends in ":".
  int digests_ok = 0;
  int nokey = 0;
  std::vector<std::string> refused;
  for (std::string_view line : utils::SplitLines(output)) {
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    line = utils::Trim(line);
    std::size_t colon = line.rfind(": ");
    if (colon == std::string_view::npos) {
      refused.emplace_back(line);
      continue;
    }
    std::string_view what = line.substr(0, colon);
    std::string_view verdict = utils::Trim(line.substr(colon + 2));
    // Older rpm follows the verdict with the digest: "OK (9f1c...)".
    if (verdict == "OK" || verdict.starts_with("OK (")) {
      if (what.find("digest") != std::string_view::npos) ++digests_ok;
    } else if (verdict == "NOKEY" && what.find("Signature") != std::string_view::npos) {
      ++nokey;
    } else {
      refused.emplace_back(line);
    }
  }
  if (!refused.empty()) {
    return base::Error(fmt::format("rpm -K: {}", fmt::join(refused, "; ")));
  }
  if (digests_ok == 0) {
    return base::Error(
        fmt::format("rpm -K: no digest verified (exit status {}): {}", exit_code, OneLine(output)));
  }
  // rpm fails a file whose only fault is a signature by an unknown key; nothing else may fail.
  if (exit_code != 0 && nokey == 0) {
    return base::Error(fmt::format("rpm -K: exit status {}: {}", exit_code, OneLine(output)));
  }
  return base::Ok();
}

base::Status CheckRpmFile(utils::CommandRunner& runner, const base::ContextPtr& ctx,
                          const std::filesystem::path& path) {
  const std::string command = "rpm -Kv -- " + utils::ShellQuote(path.string()) + " 2>&1";
  utils::CmdResult r = runner.RunCmdSysctl(ctx, command, kRpmCheckTimeout);
  if (r.error && r.exit_code == 0) return base::Error(fmt::format("rpm -K: {}", r.error->text()));
  return JudgeRpmCheck(r.exit_code, r.std_out);
}

}  // namespace oska::event::tools
