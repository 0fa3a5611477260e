/*
 * Prepares a hardening template for use and returns its index in the tool's template list.
 * PrepareTemplate first checks the template name and the hardening service. It then creates and
 * empties the current and export work directories, downloads the template into the current one,
 * and checks its MD5. It reads TEMPLATE_NAME from the file and looks that name up in the tool's
 * list. A built-in template, or an installed one whose export matches the MD5, is reused; any
 * other installed copy is deleted and the file imported. The resulting index is then selected.
 */
#include "msg/event/securityreinforce/common/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/input_file.h"
#include "base/posix.h"

namespace oska::event::securityreinforce::common {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kWorkDirMode = 0755;
constexpr std::chrono::minutes kTemplateAttemptTimeout{2};

// The failure of a step, with the answer's code; the handler logs it.
base::Error Refusal(std::int64_t code, std::string content) {
  return base::Error(std::move(content)).WithCode(code);
}

bool IsBuiltin(std::string_view name) {
  for (std::string_view b : kBuiltinTemplates) {
    if (b == name) return true;
  }
  return false;
}

// A name that would leave the export directory, or is no single path component.
bool IsUnsafeTemplateName(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace

// Both directories sit under agent_root/var/tmp/securityreinforce.
WorkDirs WorkDirs::Under(const fs::path& agent_root) {
  const fs::path base = agent_root / "var/tmp/securityreinforce";
  return {base / "currentTemplate", base / "exportTemplate"};
}

base::Result<std::string> ExtractTemplateName(const fs::path& path) {
  base::InputFile in(path);
  if (!in) return base::Error(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  constexpr std::string_view kKey = "TEMPLATE_NAME=";
  std::string line;
  while (std::getline(in, line)) {
    // The line end counts towards the limit.
    if (line.size() + (in.eof() ? 0 : 1) > kMaxTemplateLine) {
      return base::Error(
          fmt::format("read {}: line longer than {} bytes", path.string(), kMaxTemplateLine));
    }
    // Returns the value of the first line starting with the key; later TEMPLATE_NAME lines are
    // ignored.
    if (line.compare(0, kKey.size(), kKey) == 0) return line.substr(kKey.size());
  }
  // A loop that ended on plain EOF is not an error and falls through to "not found"; only a bad
  // stream reports errno.
  if (in.bad())
    return base::Error(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
  return base::Error("TEMPLATE_NAME not found in file");
}

base::Result<bool> CheckFileMD5(const fs::path& path, std::string_view expected,
                                const log::Logger& logger) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Error(
        fmt::format("无法打开文件: open {}: {}", path.string(), base::ErrnoText(errno)));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    return base::Error("计算MD5时出错: digest unavailable");
  }
  std::array<char, 64 * 1024> buf;
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Error(
          fmt::format("计算MD5时出错: read {}: {}", path.string(), base::ErrnoText(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  logger.Infof("文件MD5: {}, 期望MD5: {}", hex, std::string(expected));
  // The digest is lowercase hex and is compared byte for byte, so an expected value in uppercase
  // never matches.
  return hex == expected;
}

// Removes every entry in the directory but keeps the directory itself, stopping at the first
// removal that fails.
base::Status ClearDirectory(HostFiles& files, const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return base::Error(fmt::format("open {}: {}", path.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto st = files.RemoveAll(it->path()); !st.ok()) return st;
  }
  // ec may be set by increment inside the loop; it is checked only once the loop has ended.
  if (ec) return base::Error(fmt::format("read {}: {}", path.string(), ec.message()));
  return base::Ok();
}

void TemplateRequest::Decode(FieldReader& body, TemplateRequest& out) {
  body.Text("templatePath", out.url);
  body.Text("md5", out.md5);
}

base::Result<std::int64_t> PrepareTemplate(ReinforceTool& tool, const HandlerDeps& deps,
                                           const TemplateRequest& request) {
  const log::Logger& logger = tool.logger();
  const WorkDirs dirs = WorkDirs::Under(deps.agent_root);
  const std::string file_name = tools::FileNameOf(request.url);
  // The name becomes a path and a word of the import's command line: anything but a plain
  // file name is refused before anything runs.
  if (!file_name.empty() && !tools::IsPlainFileName(file_name)) {
    logger.Errorf("模板文件名不合法: {}", file_name);
    return Refusal(kCodeToolFailure, "加固模板地址获取失败");
  }

  if (auto st = tool.CheckReinforceServer(); !st.ok()) {
    return Refusal(kCodeToolFailure, fmt::format("加固还原异常: {}", st.error().text()));
  }
  // All directories are created before any is cleared, so a failure leaves none of them emptied.
  for (const fs::path& dir : {dirs.current, dirs.exported}) {
    if (auto st = tools::EnsureDirectory(*deps.files, dir, kWorkDirMode); !st.ok()) {
      logger.Error("创建目录失败");
      return Refusal(kCodeWorkDir, fmt::format("创建目录失败:{}", st.error().text()));
    }
  }
  for (const fs::path& dir : {dirs.current, dirs.exported}) {
    if (auto st = ClearDirectory(*deps.files, dir); !st.ok()) {
      logger.Error("清理目录失败");
      return Refusal(kCodeWorkDir, fmt::format("清理目录失败:{}", st.error().text()));
    }
  }

  logger.Debug(request.url);
  // From here on, only a non-empty plain file name is used to build the local path.
  if (file_name.empty()) return Refusal(kCodeToolFailure, "加固模板地址获取失败");
  const fs::path local = dirs.current / file_name;
  if (auto st = tools::DownloadFileUsingGet(
          tool.ctx(), tools::DownloadEnvFor(deps, logger), request.url, "", "GET", local,
          tools::DownloadOptionsFor(deps, kMaxTemplateBytes, kTemplateAttemptTimeout));
      !st.ok()) {
    return Refusal(kCodeToolFailure, fmt::format("加固模板下载失败 : {}", st.error().text()));
  }

  auto same = CheckFileMD5(local, request.md5, logger);
  if (!same.ok()) {
    return Refusal(kCodeToolFailure, fmt::format("md5校验异常: {}", same.error().text()));
  }
  // A readable file whose digest differs from request.md5 is refused.
  if (!*same) return Refusal(kCodeToolFailure, "md5校验失败");

  auto status = tool.TemplateStatus();
  if (!status.ok()) {
    return Refusal(kCodeToolFailure, fmt::format("获取模板状态异常: {}", status.error().text()));
  }
  logger.Infof("模板列表: {}", fmt::join(status->TemplateList, " "));

  auto name = ExtractTemplateName(local);
  if (name.ok()) logger.Infof("下发的模板名称为: {}", *name);
  if (!name.ok()) {
    return Refusal(kCodeToolFailure, fmt::format("获取模板状态异常: {}", name.error().text()));
  }
  // The export of this template is looked up by its name.
  if (IsUnsafeTemplateName(*name)) {
    return Refusal(kCodeToolFailure, fmt::format("获取模板状态异常: 模板名称不合法: {}", *name));
  }

  // index is where the name sits in the tool's list, and found says whether it is there at all.
  auto [index, found] = Contains(status->TemplateList, *name);
  logger.Infof("索引: {}, 是否存在: {}", index, found);
  bool reuse = false;
  if (found) {
    logger.Infof("模板中已存在，索引为: {}", index);
    // Built-in templates are reused as they are, with no export or MD5 comparison.
    if (IsBuiltin(*name)) {
      reuse = true;
    } else {
      auto out = tool.TemplateExport(dirs.exported);
      if (!out.ok()) {
        return Refusal(kCodeToolFailure, fmt::format("导出模板失败: {}", out.error().text()));
      }
      logger.Info(*out);
      // The export writes each template as "<name>.conf". A matching MD5 means the installed copy
      // equals the download and is reused. An export that is missing or different has its entry
      // deleted so the download is imported in its place.
      auto installed = CheckFileMD5(dirs.exported / (*name + ".conf"), request.md5, logger);
      if (!installed.ok()) {
        logger.Errorf("md5校验异常: {}", installed.error().text());
      } else if (!*installed) {
        logger.Error("md5校验失败");
      }
      reuse = installed.ok() && *installed;
      if (!reuse) {
        if (auto st = tool.DelTemplate(index); !st.ok()) {
          return Refusal(kCodeToolFailure,
                         fmt::format("删除模板失败, "
                                     "可能是下发模板与已加固模板冲突，请先尝试还原模板:{}",
                                     st.error().text()));
        }
      }
    }
  }

  if (!reuse) {
    logger.Info("模板中不存在，导入模板");
    auto out = tool.TemplateImport(local);
    if (!out.ok()) {
      return Refusal(kCodeToolFailure, fmt::format("导入模板失败: {}", out.error().text()));
    }
    logger.Info(*out);
    logger.Info("导入模板成功");
    auto again = tool.TemplateStatus();
    if (!again.ok()) {
      return Refusal(kCodeToolFailure, fmt::format("获取模板状态异常: {}", again.error().text()));
    }
    // The list is read again because import can change positions; the old index is not reused.
    std::tie(index, found) = Contains(again->TemplateList, *name);
    logger.Infof("重新获取索引列表，索引为: {}", index);
    // Index 0 is no template at all: selecting it would act on whatever the command keeps there.
    if (!found) {
      return Refusal(kCodeToolFailure,
                     fmt::format("导入模板失败: 导入后模板列表中未找到模板 {}", *name));
    }
  }

  logger.Info("执行选择模板操作");
  if (auto st = tool.SelectTemplate(index); !st.ok()) {
    return Refusal(kCodeToolFailure, fmt::format("选择模板异常: {}", st.error().text()));
  }
  // The selected index is returned for the caller's later hardening steps.
  return index;
}

}  // namespace oska::event::securityreinforce::common
