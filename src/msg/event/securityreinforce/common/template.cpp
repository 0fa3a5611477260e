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
#include "msg/event/tools/body.h"

namespace oska::event::securityreinforce::common {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kWorkDirMode = 0755;

base::Error Answer(std::int64_t code, std::string content, const log::Logger& logger) {
  logger.Error(content);
  return base::Error(std::move(content)).WithCode(code);
}

// Creates `dir` and its missing parents with mode 0755. What is there already must be a real
// directory: a link in its place would send the downloads and exports elsewhere.
base::Status EnsureWorkDir(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(at.c_str(), kWorkDirMode) != 0 && errno != EEXIST) {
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

WorkDirs WorkDirs::Under(const fs::path& agent_root) {
  const fs::path base = agent_root / "var/tmp/securityreinforce";
  return {base / "currentTemplate", base / "exportTemplate"};
}

std::string TemplateFileName(std::string_view url) {
  std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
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
    if (line.compare(0, kKey.size(), kKey) == 0) return line.substr(kKey.size());
  }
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
  return hex == expected;
}

base::Status ClearDirectory(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return base::Error(fmt::format("open {}: {}", path.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) return base::Error(fmt::format("remove {}: {}", it->path().string(), ec.message()));
  }
  if (ec) return base::Error(fmt::format("read {}: {}", path.string(), ec.message()));
  return base::Ok();
}

TemplateFetch FetchFor(const HandlerDeps& deps, const log::Logger& logger) {
  TemplateFetch f;
  f.env.tls = deps.tls;
  f.env.logger = logger;
  f.env.clock = deps.clock;
  f.options.max_bytes = kMaxTemplateBytes;
  if (deps.pool != nullptr) {
    const auto& cfg = deps.pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) f.options.allow_plain_http = tools::AllowsPlainHttp(cfg->Base->ServerIP);
  }
  return f;
}

TemplateRequest DecodeTemplateRequest(std::string_view body) {
  TemplateRequest r;
  tools::FieldReader reader(body);
  reader.Text("templatePath", r.url);
  reader.Text("md5", r.md5);
  r.decode_error = reader.error();
  return r;
}

base::Result<std::int64_t> PrepareTemplate(ReinforceTool& tool, const TemplateFetch& fetch,
                                           const WorkDirs& dirs, const TemplateRequest& request) {
  const log::Logger& logger = tool.logger();
  const std::string file_name = TemplateFileName(request.url);
  // The name becomes a path and a word of the import's command line: anything but a plain
  // file name is refused before anything runs.
  if (!file_name.empty() && !IsPlainFileName(file_name)) {
    logger.Errorf("模板文件名不合法: {}", file_name);
    return Answer(kCodeToolFailure, "加固模板地址获取失败", logger);
  }

  if (auto st = tool.CheckReinforceServer(); !st.ok()) {
    return Answer(kCodeToolFailure, fmt::format("加固还原异常: {}", st.error().text()), logger);
  }
  for (const fs::path& dir : {dirs.current, dirs.exported}) {
    if (auto st = EnsureWorkDir(dir); !st.ok()) {
      logger.Error("创建目录失败");
      return Answer(kCodeWorkDir, fmt::format("创建目录失败:{}", st.error().text()), logger);
    }
  }
  for (const fs::path& dir : {dirs.current, dirs.exported}) {
    if (auto st = ClearDirectory(dir); !st.ok()) {
      logger.Error("清理目录失败");
      return Answer(kCodeWorkDir, fmt::format("清理目录失败:{}", st.error().text()), logger);
    }
  }

  logger.Debug(request.url);
  if (file_name.empty()) return Answer(kCodeToolFailure, "加固模板地址获取失败", logger);
  const fs::path local = dirs.current / file_name;
  if (auto st = tools::DownloadFileUsingGet(tool.ctx(), fetch.env, request.url, "", "GET", local,
                                            fetch.options);
      !st.ok()) {
    return Answer(kCodeToolFailure, fmt::format("加固模板下载失败 : {}", st.error().text()),
                  logger);
  }

  auto same = CheckFileMD5(local, request.md5, logger);
  if (!same.ok()) {
    return Answer(kCodeToolFailure, fmt::format("md5校验异常: {}", same.error().text()), logger);
  }
  if (!*same) return Answer(kCodeToolFailure, "md5校验失败", logger);

  auto status = tool.TemplateStatus();
  if (!status.ok()) {
    return Answer(kCodeToolFailure, fmt::format("获取模板状态异常: {}", status.error().text()),
                  logger);
  }
  logger.Infof("模板列表: {}", fmt::join(status->TemplateList, " "));

  auto name = ExtractTemplateName(local);
  if (name.ok()) logger.Infof("下发的模板名称为: {}", *name);
  if (!name.ok()) {
    return Answer(kCodeToolFailure, fmt::format("获取模板状态异常: {}", name.error().text()),
                  logger);
  }
  // The export of this template is looked up by its name.
  if (IsUnsafeTemplateName(*name)) {
    return Answer(kCodeToolFailure, fmt::format("获取模板状态异常: 模板名称不合法: {}", *name),
                  logger);
  }

  auto [index, found] = Contains(status->TemplateList, *name);
  logger.Infof("索引: {}, 是否存在: {}", index, found);
  bool reuse = false;
  if (found) {
    logger.Infof("模板中已存在，索引为: {}", index);
    if (IsBuiltin(*name)) {
      reuse = true;
    } else {
      auto out = tool.TemplateExport(dirs.exported);
      if (!out.ok()) {
        return Answer(kCodeToolFailure, fmt::format("导出模板失败: {}", out.error().text()),
                      logger);
      }
      logger.Info(*out);
      auto installed = CheckFileMD5(dirs.exported / (*name + ".conf"), request.md5, logger);
      if (!installed.ok()) {
        logger.Errorf("md5校验异常: {}", installed.error().text());
      } else if (!*installed) {
        logger.Error("md5校验失败");
      }
      reuse = installed.ok() && *installed;
      if (!reuse) {
        if (auto st = tool.DelTemplate(index); !st.ok()) {
          return Answer(kCodeToolFailure,
                        fmt::format("删除模板失败, "
                                    "可能是下发模板与已加固模板冲突，请先尝试还原模板:{}",
                                    st.error().text()),
                        logger);
        }
      }
    }
  }

  if (!reuse) {
    logger.Info("模板中不存在，导入模板");
    auto out = tool.TemplateImport(local);
    if (!out.ok()) {
      return Answer(kCodeToolFailure, fmt::format("导入模板失败: {}", out.error().text()), logger);
    }
    logger.Info(*out);
    logger.Info("导入模板成功");
    auto again = tool.TemplateStatus();
    if (!again.ok()) {
      return Answer(kCodeToolFailure, fmt::format("获取模板状态异常: {}", again.error().text()),
                    logger);
    }
    std::tie(index, found) = Contains(again->TemplateList, *name);
    logger.Infof("重新获取索引列表，索引为: {}", index);
    // Index 0 is no template at all: selecting it would act on whatever the command keeps there.
    if (!found) {
      return Answer(kCodeToolFailure,
                    fmt::format("导入模板失败: 导入后模板列表中未找到模板 {}", *name), logger);
    }
  }

  logger.Info("执行选择模板操作");
  if (auto st = tool.SelectTemplate(index); !st.ok()) {
    return Answer(kCodeToolFailure, fmt::format("选择模板异常: {}", st.error().text()), logger);
  }
  return index;
}

}  // namespace oska::event::securityreinforce::common
