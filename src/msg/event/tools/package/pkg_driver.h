// The package-manager driver: the one place where the agent prepares and runs the host's dnf or
// yum to install or update packages from repositories a task names.
//
// A run goes: GenerateRepoConfig (a repository file of its own, the repositories disabled and
// signature-checked), InstallPackages (checks, then one command that enables exactly those
// repositories), DelFile of the repository file, whatever the outcome:
//
//   auto path = tools::GenerateRepoConfig(host, repos);
//   if (!path.ok()) ...;
//   tools::Cleanup remove_repo([&] { (void)tools::DelFile(host, *path); });
//   tools::InstallRun run = tools::InstallPackages(host, repos, packages, "install", *path, {});
//
// Every command goes through the host's runner under its Context, starting with
// "LANG=en_US.UTF-8 " so that the output the analysis reads is English. Task values reach the
// command line only as single quoted words, and package arguments only after "--": a value such
// as "--nogpgcheck" must never become an option that switches off the signature check.
//
// Thread-safety: no state is kept between calls; any number of threads may use the driver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/host_files.h"
#include "msg/event/tools/package/pkg_records.h"
#include "utils/cmd.h"
#include "utils/command_runner.h"

namespace oska::event::tools {

// What the driver touches: the command runner with the task's Context, the task's logger, the
// host root below which the release files are read, the files through which the repository file
// is made and removed, and the directory of the repository files.
struct PkgHost {
  std::shared_ptr<utils::CommandRunner> runner;
  base::ContextPtr ctx;  // may be null
  log::Logger log;
  HostFiles* files = &SystemFiles();
  std::filesystem::path host_root = "/";
  std::filesystem::path repo_dir = "/tmp";
};

inline constexpr std::string_view kLangPrefix = "LANG=en_US.UTF-8 ";
inline constexpr std::int64_t kPkgCheckSeconds = 60;
inline constexpr std::int64_t kPkgInstallSeconds = 10800;

// Driver codes; the handlers add their own base (20501, 20521).
inline constexpr std::int64_t kPkgCodeNotRoot = 1;
inline constexpr std::int64_t kPkgCodeNoTool = 2;
inline constexpr std::int64_t kPkgCodeNoOp = 5;
inline constexpr std::int64_t kPkgCodeDeps = 8;
inline constexpr std::int64_t kPkgCodeFailed = 9;
inline constexpr std::int64_t kPkgCodeIncomplete = 10;
inline constexpr std::int64_t kPkgCodeNoHistory = -1;

inline constexpr std::string_view kNeedRootText = "需要root权限";
inline constexpr std::string_view kNoToolText = "yum或dnf未安装";
inline constexpr std::string_view kInstallFailedText = "软件包安装失败";
inline constexpr std::string_view kDiskFullText = "磁盘空间不足，请尝试释放磁盘空间。";
inline constexpr std::string_view kRpmDbText = "软件包元数据损坏，尝试使用'rpm --rebuilddb'修复";

// Code 0 and an empty message as root; otherwise code 1, "需要root权限", and "当前用户<id output>"
// as the first standard output line. An error only when `id` could not be run.
base::Result<CmdReslut> CheckUserPrivilege(const PkgHost& host);

// The tool in Message ("dnf", else "yum"); code 2 "yum或dnf未安装" when neither is there. An
// error only when `which` could not be run at all.
base::Result<CmdReslut> CheckYumInstallation(const PkgHost& host);

// Repository IDs become INI section names and the --enablerepo value, URLs INI values: an ID is
// made of letters, digits and "._:-", and a URL holds no control character, so that no task can
// add a section or a line (gpgcheck=0) of its own.
base::Status CheckRepos(const std::vector<ReposInfo>& repos);
// A package argument never starts with "-".
base::Status CheckPackageArgs(const std::vector<std::string>& args);

// Writes "<repo_dir>/<time-based UUID>.conf" with one disabled, signature-checked section per
// repository, readable by root only, created exclusively (never through an existing name or
// link). The path names this run's transaction in the package manager's history.
base::Result<std::string> GenerateRepoConfig(const PkgHost& host,
                                             const std::vector<ReposInfo>& repos);

// Removes `path`; a failure is logged at error level and returned.
base::Status DelFile(const PkgHost& host, const std::string& path);

// True for the releases that get "--best" and "--setopt=install_weak_deps=False".
bool UsesTuningOptions(std::string_view release);

// The command up to and including the action word:
//   LANG=en_US.UTF-8 <tool> --config <path> --disablerepo='*' --enablerepo='<ids>'
//   --exclude='<names>' [--best --setopt=install_weak_deps=False] --assumeyes <action>
// The CVE repair appends its own options to it; InstallHelper appends "--" and the packages.
std::string InstallCommandPrefix(std::string_view tool, std::string_view repo_path,
                                 const std::vector<std::string>& repo_ids, std::string_view release,
                                 const std::vector<std::string>& exclude_names,
                                 std::string_view action);

// Runs the install or update command (3 hours at most). The result's error is the runner's
// (time-out, start failure, non-zero exit status); the outputs are kept either way.
utils::CmdResult InstallHelper(const PkgHost& host, std::string_view tool,
                               std::string_view repo_path, const std::vector<std::string>& repo_ids,
                               std::string_view release,
                               const std::vector<std::string>& exclude_names,
                               std::string_view action,
                               const std::vector<std::string>& package_args);

// The outcome of InstallPackages: the data, and the error when the checks or the command failed
// (code 9 "软件包安装失败" then still carries the command's outputs). `transaction_ran` says that
// the command itself ran, to its end or its own time limit: whatever it answers, the host's
// packages may have changed, and the agent's stop did not cut it short.
struct InstallRun {
  InstallData data;
  std::optional<base::Error> error;
  bool transaction_ran = false;
};

// Checks privilege and tool, reads the release, runs the command and classifies its outcome.
// `action` is "install" or "update"; `repo_path` is the file GenerateRepoConfig made for the
// same repositories, which the caller removes.
InstallRun InstallPackages(const PkgHost& host, const std::vector<ReposInfo>& repos,
                           const std::vector<PackagesInfo>& packages, std::string_view action,
                           const std::string& repo_path,
                           const std::vector<std::string>& exclude_names);

}  // namespace oska::event::tools
