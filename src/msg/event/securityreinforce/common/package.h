// The hardening command's own RPM package as the install, update and uninstall handlers manage
// it: the fetch of a package file the server names (through the fetch tool), the version
// queries and comparison, the package-manager commands and the removal of the downloaded file.
//
// A ToolPackage belongs to one task on one thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/answer.h"
#include "msg/event/body.h"
#include "msg/event/handler.h"
#include "utils/cmd.h"

namespace oska::event::securityreinforce::common {

inline constexpr std::string_view kToolPackageName = "security-reinforce";
inline constexpr std::int64_t kPackageTimeout = 30;  // seconds, every rpm and yum command
// The downloaded package files, below the install root.
inline constexpr std::string_view kPackageDir = "var/tmp";

// The body of the install and update tasks.
struct InstallRequest {
  std::string url;        // "medium_path"
  std::string file_name;  // "file_name"; plays no part: the file name is taken from the URL

  static void Decode(FieldReader& body, InstallRequest& out);
};

// The data of an install or update answer: the installed version and release ("" for none).
types::Json PackageData(std::string version = "", std::string release = "");

// An RPM version as epoch, version and release.
struct RpmVersion {
  std::int64_t epoch = 0;
  std::string version;
  std::string release;

  // epoch:version-release, the epoch only above 0 and the release only when there is one.
  std::string String() const;
};
// "E:V-R": the epoch before the first ":" (0 when none or not a number), the version up to the
// first "-" after it, the release the rest.
RpmVersion ParseRpmVersion(std::string_view evr);
// rpm's comparison of two version or release texts: -1, 0 or 1.
int rpmvercmp(std::string_view a, std::string_view b);
// Epoch, then version, then release.
int CompareRpmVersion(const RpmVersion& a, const RpmVersion& b);

// "%v" of a command's error: its text, or "<nil>".
std::string ErrorText(const utils::CmdResult& r);

class ToolPackage {
 public:
  ToolPackage(const HandlerDeps& deps, base::ContextPtr ctx, log::Logger logger);

  // The common start of install and update: the download directory, the file name from the
  // URL, the download and the package check. The local file, or an Error carrying the answer's
  // code and content.
  base::Result<std::filesystem::path> Fetch(const std::string& url);

  // The installed package's version (no file) or the file's, as %{EVR}.
  base::Result<std::string> getVersion(const std::optional<std::filesystem::path>& file);

  struct VersionDiff {
    bool need_install = false;
    std::string installed;  // epoch:version-release; empty when not installed
  };
  base::Result<VersionDiff> diffVersion(const std::filesystem::path& file);

  // Removes the downloaded file; the error text when that failed.
  std::optional<std::string> RemoveFile(const std::filesystem::path& file);

  // After a successful install or update: the installed version and release, or the content of
  // the failure ("软件包安装版本号获取异常...").
  base::Result<std::pair<std::string, std::string>> InstalledVersionRelease();

  utils::CmdResult Run(const std::string& command);

  // The agent began to stop: no transaction starts then (the stop waits for running package
  // commands), and the task runs again after the restart.
  bool Stopping() const { return ctx_ && ctx_->Done(); }

  // The end of a successful install or update: removes the file and reports the installed
  // version and release under `title` ("安装成功", "升级成功") with the command's output.
  Answer Succeeded(const std::filesystem::path& file, const utils::CmdResult& run,
                   std::string_view title);

  // Removes the downloaded file, logging a removal that failed ("删除文件失败:...").
  void Discard(const std::filesystem::path& file);

  // The yum transaction `command` on the downloaded `file`, and its answer. A stop that has
  // begun first discards the file and starts nothing: the task is cut short and runs again after
  // the restart. Once yum ran, its outcome is the host's and is answered across the stop: a
  // failure with `failure(result)` as its content (the file removed, a failed removal added), or
  // Succeeded under `title`.
  Answer Transaction(const std::string& command, const std::filesystem::path& file,
                     const std::function<std::string(const utils::CmdResult&)>& failure,
                     std::string_view title);

  const log::Logger& logger() const { return logger_; }

 private:
  const HandlerDeps& deps_;
  base::ContextPtr ctx_;
  log::Logger logger_;
};

}  // namespace oska::event::securityreinforce::common
