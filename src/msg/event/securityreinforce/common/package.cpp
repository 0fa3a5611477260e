#include "msg/event/securityreinforce/common/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/securityreinforce/common/template.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/tools/body.h"
#include "msg/event/tools/download.h"
#include "msg/event/tools/rpm_check.h"

namespace oska::event::securityreinforce::common {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPackageDirMode = 0755;
// The tool's package is a few megabytes; anything near this is not it.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

base::Error Answer(std::int64_t code, std::string content, const log::Logger& logger) {
  logger.Error(content);
  return base::Error(std::move(content)).WithCode(code);
}

// Creates `dir` and its missing parents; what is there must be a real directory, not a link
// that would send the package elsewhere.
base::Status EnsureDir(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(at.c_str(), kPackageDirMode) != 0 && errno != EEXIST) {
      return base::Error(fmt::format("mkdir {}: {}", at.string(), base::ErrnoText(errno)));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Error(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  return base::Ok();
}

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

msgSrInstall DecodeSrInstall(std::string_view body) {
  msgSrInstall m;
  tools::FieldReader reader(body);
  reader.Text("medium_path", m.Url);
  reader.Text("file_name", m.RpmName);
  m.decode_error = reader.error();
  return m;
}

std::string RpmVersion::String() const {
  std::string out = epoch > 0 ? fmt::format("{}:{}", epoch, version) : version;
  if (!release.empty()) out += "-" + release;
  return out;
}

RpmVersion ParseRpmVersion(std::string_view evr) {
  RpmVersion v;
  std::string_view rest = evr;
  if (std::size_t colon = evr.find(':'); colon != std::string_view::npos) {
    std::string_view epoch = evr.substr(0, colon);
    if (IsDigits(epoch) && epoch.size() <= 18) v.epoch = std::stoll(std::string(epoch));
    rest = evr.substr(colon + 1);
  }
  std::size_t dash = rest.find('-');
  v.version = std::string(rest.substr(0, dash));
  if (dash != std::string_view::npos) v.release = std::string(rest.substr(dash + 1));
  return v;
}

int rpmvercmp(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::size_t i = 0, j = 0;
  auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && !IsAlnum(a[i]) && a[i] != '~' && a[i] != '^') ++i;
    while (j < b.size() && !IsAlnum(b[j]) && b[j] != '~' && b[j] != '^') ++j;
    // A tilde sorts before anything, the end of the text included.
    if (at(a, i) == '~' || at(b, j) == '~') {
      if (at(a, i) != '~') return 1;
      if (at(b, j) != '~') return -1;
      ++i, ++j;
      continue;
    }
    // A caret sorts after the end of the text and before anything else.
    if (at(a, i) == '^' || at(b, j) == '^') {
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
      if (sa.size() != sb.size()) return sa.size() > sb.size() ? 1 : -1;
    }
    if (int c = sa.compare(sb); c != 0) return c > 0 ? 1 : -1;
  }
  if (i >= a.size() && j >= b.size()) return 0;
  return i < a.size() ? 1 : -1;
}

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
  const fs::path dir = deps_.AgentPath(kPackageDir);
  if (auto st = EnsureDir(dir); !st.ok()) {
    logger_.Error("创建目录失败");
    return base::Error(fmt::format("创建目录失败:{}", st.error().text())).WithCode(kCodeWorkDir);
  }
  logger_.Debug(url);
  const std::string name = TemplateFileName(url);
  if (name.empty()) return Answer(kCodeToolFailure, "解析软件包名失败", logger_);
  // The name becomes a path below the download directory and a word of the yum command line.
  if (!IsPlainFileName(name)) {
    logger_.Errorf("软件包名不合法: {}", name);
    return Answer(kCodeToolFailure, "解析软件包名失败", logger_);
  }
  const fs::path local = dir / name;

  tools::DownloadEnv env;
  env.tls = deps_.tls;
  env.logger = logger_;
  env.clock = deps_.clock;
  tools::DownloadOptions options;
  options.max_bytes = kMaxPackageBytes;
  if (deps_.pool != nullptr) {
    const auto& cfg = deps_.pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) options.allow_plain_http = tools::AllowsPlainHttp(cfg->Base->ServerIP);
  }
  if (auto st = tools::DownloadFileUsingGet(ctx_, env, url, "", "GET", local, options); !st.ok()) {
    return Answer(kCodeToolFailure, fmt::format("安全加固工具下载失败 : {}", st.error().text()),
                  logger_);
  }
  // The package is installed as root: a damaged or forged file never reaches yum.
  if (auto st = tools::CheckRpmFile(*deps_.runner, ctx_, local); !st.ok()) {
    std::string content = fmt::format("安全加固工具校验失败 : {}", st.error().text());
    if (auto note = RemoveFile(local)) content += fmt::format("\n删除文件失败:{}", *note);
    return Answer(kCodeToolFailure, std::move(content), logger_);
  }
  return local;
}

base::Result<std::string> ToolPackage::getVersion(const std::optional<fs::path>& file) {
  std::string command;
  if (file) {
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

base::Result<ToolPackage::VersionDiff> ToolPackage::diffVersion(const fs::path& file) {
  utils::CmdResult r = Run(fmt::format("rpm -qa  {}", kToolPackageName));
  if (!r.ok()) {
    return base::Error(
        fmt::format("执行异常:\n {}\n {} \n {}", r.exit_code, ErrorText(r), r.std_out + r.std_err));
  }
  VersionDiff diff;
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
  diff.need_install = CompareRpmVersion(have, want) < 0;
  diff.installed = have.String();
  return diff;
}

PackageOutcome ToolPackage::Succeeded(const fs::path& file, const utils::CmdResult& run,
                                      std::string_view title) {
  PackageOutcome o;
  std::string note;
  if (auto failed = RemoveFile(file)) note = fmt::format("\n删除文件失败:{}", *failed);
  auto installed = InstalledVersionRelease();
  if (!installed.ok()) {
    o.code = kCodeToolFailure;
    o.content = installed.error().text() + note;
    logger_.Error(o.content);
    return o;
  }
  o.content = fmt::format("{}\n {}\n {}", title, run.std_out, run.std_err + note);
  o.version = installed->first;
  o.release = installed->second;
  return o;
}

std::optional<std::string> ToolPackage::RemoveFile(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return fmt::format("remove {}: {}", file.string(), base::ErrnoText(errno));
  }
  return std::nullopt;
}

base::Result<std::pair<std::string, std::string>> ToolPackage::InstalledVersionRelease() {
  std::pair<std::string, std::string> out;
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
