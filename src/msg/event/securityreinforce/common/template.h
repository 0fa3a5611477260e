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
#include "msg/event/body.h"
#include "msg/event/handler.h"
#include "msg/event/securityreinforce/common/tool.h"
#include "msg/event/tools/download/fetch.h"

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

// The body every hardening task carries: the template's URL ("templatePath") and the MD5
// (lowercase hexadecimal) it must have. What could not be read stays empty and is refused
// later, at the URL or the checksum.
struct TemplateRequest {
  std::string url;
  std::string md5;

  static void Decode(FieldReader& body, TemplateRequest& out);
};

// The rest of the first line beginning "TEMPLATE_NAME=", untrimmed.
base::Result<std::string> ExtractTemplateName(const std::filesystem::path& path);
// Whether the file's MD5, as 32 lowercase hexadecimal digits, is exactly `expected`.
base::Result<bool> CheckFileMD5(const std::filesystem::path& path, std::string_view expected,
                                const log::Logger& logger);
// Removes every entry of the directory, directories with their content; links are removed,
// never followed.
base::Status ClearDirectory(HostFiles& files, const std::filesystem::path& path);

// Everything before the scan or the apply: the service check, fresh working directories (below
// the install root of `deps`), the download and its checksum, the import (or the reuse of an
// identical installed template) and the selection. Returns the selected index, or an Error
// carrying the answer's code and text.
base::Result<std::int64_t> PrepareTemplate(ReinforceTool& tool, const HandlerDeps& deps,
                                           const TemplateRequest& request);

}  // namespace oska::event::securityreinforce::common
