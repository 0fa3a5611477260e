/*
 * Manages the hardening tool's RPM package on the host. Fetch downloads and checks a package file,
 * and diffVersion and Transaction take the file it returns. diffVersion compares the installed
 * package with that file. Transaction runs a package command on it and turns the outcome into an
 * Answer, removing the downloaded file on both success and failure. Version ordering is computed
 * in-process by ParseRpmVersion, rpmvercmp and CompareRpmVersion. Every rpm or yum command goes
 * through Run with the shared kPackageTimeout.
 */
#include "msg/event/securityreinforce/common/package.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/task_handler.h"
#include "msg/event/tools/download/fetch.h"
#include "msg/event/tools/package/rpm_check.h"

namespace oska::event::securityreinforce::common {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPackageDirMode = 0755;
// The tool's package is a few megabytes; anything near this is not it.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
// Per-attempt limit handed to DownloadOptionsFor together with kMaxPackageBytes when the package
// is fetched.
constexpr std::chrono::minutes kPackageAttemptTimeout{10};

// True only for a non-empty run of ASCII digits. An empty epoch such as ":1.0" is therefore left
// at 0.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void InstallRequest::Decode(FieldReader& body, InstallRequest& out) {
  body.Text("medium_path", out.url);
  body.Text("file_name", out.file_name);
}

types::Json PackageData(std::string version, std::string release) {
  types::Json data = types::Json::object();
  data["version"] = std::move(version);
  data["release"] = std::move(release);
  return data;
}

std::string RpmVersion::String() const {
  std::string out = epoch > 0 ? fmt::format("{}:{}", epoch, version) : version;
  if (!release.empty()) out += "-" + release;
  return out;
}

// Example: "2:1.4-3.el8" gives epoch 2, version "1.4" and release "3.el8". "1.4" gives epoch 0,
// version "1.4" and an empty release, because a missing dash makes substr take the whole rest.
RpmVersion ParseRpmVersion(std::string_view evr) {
  RpmVersion v;
  std::string_view rest = evr;
  if (std::size_t colon = evr.find(':'); colon != std::string_view::npos) {
    std::string_view epoch = evr.substr(0, colon);
    // At most 18 digits always fits in int64, so stoll cannot overflow. A longer or non-numeric
    // epoch stays 0, but the text after the colon is still parsed.
    if (IsDigits(epoch) && epoch.size() <= 18) v.epoch = std::stoll(std::string(epoch));
    rest = evr.substr(colon + 1);
  }
  std::size_t dash = rest.find('-');
  v.version = std::string(rest.substr(0, dash));
  if (dash != std::string_view::npos) v.release = std::string(rest.substr(dash + 1));
  return v;
}

// Skips separators, then compares alternating digit and letter segments. Digit segments compare by
// length after leading zeros are dropped, then lexically. Example: "1.10" vs "1.9": "1" equals
// "1", then "10" (2 chars) beats "9", giving 1.
int rpmvercmp(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::size_t i = 0, j = 0;
  auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && !IsAlnum(a[i]) && a[i] != '~' && a[i] != '^') ++i;
    while (j < b.size() && !IsAlnum(b[j]) && b[j] != '~' && b[j] != '^') ++j;
    // A tilde sorts before anything, the end of the text included.
    if (at(a, i) == '~' || at(b, j) == '~') {
      // Only b is at a tilde, so b is the older one. Example: "1.0" vs "1.0~rc1" returns 1 because
      // b's tilde meets a's end ('\0').
      if (at(a, i) != '~') return 1;
      if (at(b, j) != '~') return -1;
      ++i, ++j;
      continue;
    }
    // A caret sorts after the end of the text and before anything else.
    if (at(a, i) == '^' || at(b, j) == '^') {
      // The end of a sorts below b's caret, and a caret sorts below any alphanumeric on the other
      // side.
      if (i >= a.size()) return -1;
      if (j >= b.size()) return 1;
      if (a[i] != '^') return 1;
      if (b[j] != '^') return -1;
      ++i, ++j;
      continue;
    }
    if (i >= a.size() || j >= b.size()) break;
    const bool numeric = IsDigit(a[i]);
    auto run = [numeric](std::string_view s, std::size_t& k) {
      std::size_t start = k;
      while (k < s.size() &&
             (numeric ? IsDigit(s[k]) : std::isalpha(static_cast<unsigned char>(s[k])) != 0)) {
        ++k;
      }
      return s.substr(start, k - start);
    };
    std::string_view sa = run(a, i);
    std::string_view sb = run(b, j);
    // Segments of different kinds: a number is newer than letters.
    if (sb.empty()) return numeric ? 1 : -1;
    if (numeric) {
      while (sa.size() > 1 && sa.front() == '0') sa.remove_prefix(1);
      while (sb.size() > 1 && sb.front() == '0') sb.remove_prefix(1);
      // After zero-stripping, a longer digit run is the larger number, so "010" and "10" compare
      // equal here.
      if (sa.size() != sb.size()) return sa.size() > sb.size() ? 1 : -1;
    }
    if (int c = sa.compare(sb); c != 0) return c > 0 ? 1 : -1;
  }
  if (i >= a.size() && j >= b.size()) return 0;
  // The side with text left is newer: "1.0.1" vs "1.0" gives 1. Trailing separators alone, as in
  // "1.0." vs "1.0", are skipped and give 0.
  return i < a.size() ? 1 : -1;
}

// An epoch difference decides before any text is compared, so "1:0.1" is newer than "9.9".
int CompareRpmVersion(const RpmVersion& a, const RpmVersion& b) {
  if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : -1;
  if (int c = rpmvercmp(a.version, b.version); c != 0) return c;
  return rpmvercmp(a.release, b.release);
}

std::string ErrorText(const utils::CmdResult& r) { return r.error ? r.error->text() : "<nil>"; }

ToolPackage::ToolPackage(const HandlerDeps& deps, base::ContextPtr ctx, log::Logger logger)
    : deps_(deps), ctx_(std::move(ctx)), logger_(std::move(logger)) {}

utils::CmdResult ToolPackage::Run(const std::string& command) {
  return deps_.runner->RunPackageCmd(command, kPackageTimeout);
}

base::Result<fs::path> ToolPackage::Fetch(const std::string& url) {
  tools::FetchSpec spec;
  spec.dir = deps_.AgentPath(kPackageDir);
  spec.dir_mode = kPackageDirMode;
  spec.url = url;
  spec.options = tools::DownloadOptionsFor(deps_, kMaxPackageBytes, kPackageAttemptTimeout);
  spec.package = tools::PackageClaim{std::string(kToolPackageName)};
  tools::FetchOutcome fetched = tools::FetchToDir(deps_, ctx_, logger_, spec);
  // failure is only dereferenced after ok() is false, when the fetch tool has set it.
  if (fetched.ok()) return fetched.file;
  const tools::FetchFailure& failure = *fetched.failure;
  // Each fetch step maps to its own answer text. Only a directory failure uses kCodeWorkDir; the
  // others use kCodeToolFailure.
  switch (failure.step) {
    case tools::FetchStep::kDirectory:
      logger_.Error("创建目录失败");
      return base::Error(fmt::format("创建目录失败:{}", failure.error.text()))
          .WithCode(kCodeWorkDir);
    case tools::FetchStep::kFileName:
      if (!failure.error.text().empty()) {
        logger_.Errorf("软件包名不合法: {}", failure.error.text());
      }
      return base::Error("解析软件包名失败").WithCode(kCodeToolFailure);
    case tools::FetchStep::kDownload:
      return base::Error(fmt::format("安全加固工具下载失败 : {}", failure.error.text()))
          .WithCode(kCodeToolFailure);
    // A failed package check falls through to the code below, which also reports a failed removal
    // of the rejected file.
    case tools::FetchStep::kCheck:
      break;
  }
  std::string content = fmt::format("安全加固工具校验失败 : {}", failure.error.text());
  if (failure.removal) content += fmt::format("\n删除文件失败:{}", *failure.removal);
  return base::Error(std::move(content)).WithCode(kCodeToolFailure);
}

base::Result<std::string> ToolPackage::getVersion(const std::optional<fs::path>& file) {
  std::string command;
  if (file) {
    // The path is shell-quoted and follows "--", so a file name starting with "-" is not read as
    // an rpm option. The doubled braces yield a literal %{EVR}.
    command = fmt::format("rpm -qp --queryformat='%{{EVR}}' --nosignature -- {}",
                          utils::ShellQuote(file->string()));
  } else {
    command =
        fmt::format("rpm -q   --queryformat='{}'    --nosignature {}", "%{EVR}", kToolPackageName);
  }
  fmt::print("{}\n", command);
  std::fflush(stdout);
  utils::CmdResult r = Run(command);
  if (!r.ok()) {
    return base::Error(fmt::format("版本号获取异常\n {}\n {}", r.exit_code, ErrorText(r)));
  }
  return r.std_out;
}

// need_install is true when the package is absent or its installed EVR sorts below the file's.
// installed is left empty in the absent case.
base::Result<ToolPackage::VersionDiff> ToolPackage::diffVersion(const fs::path& file) {
  utils::CmdResult r = Run(fmt::format("rpm -qa  {}", kToolPackageName));
  if (!r.ok()) {
    return base::Error(
        fmt::format("执行异常:\n {}\n {} \n {}", r.exit_code, ErrorText(r), r.std_out + r.std_err));
  }
  VersionDiff diff;
  // An empty `rpm -qa` listing means the package is not installed, so no version queries are run.
  if (Trim(r.std_out).empty()) {
    diff.need_install = true;
    return diff;
  }
  auto installed = getVersion(std::nullopt);
  if (!installed.ok()) return installed.error();
  auto offered = getVersion(file);
  if (!offered.ok()) return offered.error();
  RpmVersion have = ParseRpmVersion(Trim(*installed));
  RpmVersion want = ParseRpmVersion(Trim(*offered));
  // An equal or newer installed version means no install is needed; a downgrade is never
  // requested.
  diff.need_install = CompareRpmVersion(have, want) < 0;
  diff.installed = have.String();
  return diff;
}

// The file is removed before the version query. A failed query still yields a failure answer
// carrying empty version data plus any removal note.
Answer ToolPackage::Succeeded(const fs::path& file, const utils::CmdResult& run,
                              std::string_view title) {
  std::string note;
  if (auto failed = RemoveFile(file)) note = fmt::format("\n删除文件失败:{}", *failed);
  auto installed = InstalledVersionRelease();
  if (!installed.ok()) {
    return Failure(logger_, kCodeToolFailure, installed.error().text() + note, PackageData());
  }
  return Answer{kCodeOK, fmt::format("{}\n {}\n {}", title, run.std_out, run.std_err + note),
                PackageData(installed->first, installed->second)};
}

void ToolPackage::Discard(const fs::path& file) {
  if (auto note = RemoveFile(file)) logger_.Errorf("删除文件失败:{}", *note);
}

// The stop check comes before Run, so once a command has started its result is always answered,
// with outlived_stop set on both branches.
Answer ToolPackage::Transaction(const std::string& command, const fs::path& file,
                                const std::function<std::string(const utils::CmdResult&)>& failure,
                                std::string_view title) {
  if (Stopping()) {
    Discard(file);
    return Answer{kCodeFailed, std::string(kCutByStopText), PackageData()};
  }
  utils::CmdResult r = Run(command);
  Answer answer;
  if (r.ok()) {
    answer = Succeeded(file, r, title);
  } else {
    std::string content = failure(r);
    if (auto note = RemoveFile(file)) content += fmt::format("删除文件失败:{}", *note);
    answer = Failure(logger_, kCodeToolFailure, std::move(content), PackageData());
  }
  answer.outlived_stop = true;
  return answer;
}

std::optional<std::string> ToolPackage::RemoveFile(const fs::path& file) {
  return tools::RemoveFetched(*deps_.files, file);
}

base::Result<std::pair<std::string, std::string>> ToolPackage::InstalledVersionRelease() {
  std::pair<std::string, std::string> out;
  // Queries VERSION and then RELEASE separately; fmt turns "%{{{}}}" into, for example,
  // %{VERSION}. The first failing query returns at once, and output is stored untrimmed.
  for (auto [tag, into] : {std::pair{"VERSION", &out.first}, std::pair{"RELEASE", &out.second}}) {
    utils::CmdResult r =
        Run(fmt::format("rpm --query --queryformat=\"%{{{}}}\" {}", tag, kToolPackageName));
    if (!r.ok()) {
      return base::Error(
          fmt::format("软件包安装版本号获取异常\n {}\n {}", r.exit_code, ErrorText(r)));
    }
    *into = r.std_out;
  }
  return out;
}

}  // namespace oska::event::securityreinforce::common
