// Templates sent by the server: their working directories, the small file helpers, and the
// preparation that the scan and the apply share (download, checksum, import or reuse, and
// selection of the requested template).
//
// Thread-safety: free functions without shared state; a preparation belongs to one task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/handler.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/tools/download.h"

namespace oska::event::securityreinforce::common {

inline constexpr std::int64_t kCodeToolFailure = 20501;
inline constexpr std::int64_t kCodeWorkDir = 20001;
// Templates are small text files; anything larger is not one.
inline constexpr std::uint64_t kMaxTemplateBytes = 16 << 20;
inline constexpr std::size_t kMaxTemplateLine = 65536;

// Templates shipped with the command: when listed they are selected as they are.
inline constexpr std::string_view kBuiltinTemplates[] = {"澄岳安全", "安全三级"};

// The two working directories below the install root.
struct WorkDirs {
  std::filesystem::path current;   // the downloaded template, under its URL's last segment
  std::filesystem::path exported;  // templates exported by the command, "<name>.conf" each

  static WorkDirs Under(const std::filesystem::path& agent_root);
};

// The requested template: its URL and the MD5 (lowercase hexadecimal) it must have.
struct TemplateRequest {
  std::string url;
  std::string md5;
  std::optional<base::Error> decode_error;  // why the body could not be read in full
};

// The name a template's URL gives its local file: the text after the last "/".
std::string TemplateFileName(std::string_view url);
// A file name that is safe as one word on a command line and as one path component.
bool IsPlainFileName(std::string_view name);

// The rest of the first line beginning "TEMPLATE_NAME=", untrimmed.
base::Result<std::string> ExtractTemplateName(const std::filesystem::path& path);
// Whether the file's MD5, as 32 lowercase hexadecimal digits, is exactly `expected`.
base::Result<bool> CheckFileMD5(const std::filesystem::path& path, std::string_view expected,
                                const log::Logger& logger);
// Removes every entry of the directory, directories with their content; links are removed,
// never followed.
base::Status ClearDirectory(const std::filesystem::path& path);

// How a handler fetches templates: through its trust store, within the template size limit,
// and over plain http only when the configured server itself is plain http.
struct TemplateFetch {
  tools::DownloadEnv env;
  tools::DownloadOptions options;
};
TemplateFetch FetchFor(const HandlerDeps& deps, const log::Logger& logger);

// The body every hardening task carries: the template's URL and MD5.
// What could not be read stays empty and is refused later, at the URL or the checksum.
TemplateRequest DecodeTemplateRequest(std::string_view body);

// Everything before the scan or the apply: the service check, fresh working directories, the
// download and its checksum, the import (or the reuse of an identical installed template) and
// the selection. Returns the selected index, or an Error carrying the answer's code and text.
base::Result<std::int64_t> PrepareTemplate(ReinforceTool& tool, const TemplateFetch& fetch,
                                           const WorkDirs& dirs, const TemplateRequest& request);

}  // namespace oska::event::securityreinforce::common
