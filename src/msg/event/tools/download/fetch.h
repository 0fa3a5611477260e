// Fetching a file the server names into a work directory of the agent, in the steps every
// handler that downloads something to run or install takes: the directory (made when missing,
// and a real directory, never a link that would send the file elsewhere), the file's plain
// name, the download, the package check of a file that is to be installed, and the removal of
// a file the check refused.
//
// Each step's failure is reported with the step, so that a handler answers it with its own
// texts. Thread-safety: no shared state; concurrent fetches to distinct files do not interfere.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/handler.h"
#include "msg/event/tools/download/download.h"

namespace oska::event::tools {

// `dir` and its missing parents, made with `mode`; what is there must be a real directory.
base::Status EnsureDirectory(HostFiles& files, const std::filesystem::path& dir, mode_t mode);

// The name a URL gives its local file: the text after the last "/".
std::string FileNameOf(std::string_view url);
// A file name that is safe as one word on a command line and as one path component.
bool IsPlainFileName(std::string_view name);

// How a handler downloads: through its trust store, its clock and its logger, redirected only
// to the configured server's origin, over plain http only when the configuration says so, and
// ended after the configured time without a byte (download_stall_seconds; 30 s when unset).
DownloadEnv DownloadEnvFor(const HandlerDeps& deps, const log::Logger& logger);
DownloadOptions DownloadOptionsFor(const HandlerDeps& deps, std::uint64_t max_bytes,
                                   std::chrono::milliseconds attempt_timeout);
// Whether the configuration allows downloads over plain HTTP (allow_plain_http_downloads).
bool PlainHttpAllowed(const HandlerDeps& deps);

enum class FetchStep {
  kDirectory,  // the work directory could not be made
  kFileName,   // the URL names no plain file; the error's text is the name ("" for none)
  kDownload,   // the download failed
  kCheck,      // the downloaded package was refused (and removed)
};

struct FetchFailure {
  FetchStep step;
  base::Error error;
  // Why a refused file could not be removed; nothing when it was.
  std::optional<std::string> removal;
};

struct FetchOutcome {
  std::filesystem::path file;  // the fetched file, on success
  std::optional<FetchFailure> failure;

  bool ok() const { return !failure; }
};

// What a downloaded package must be before anything installs it: the package `name`, built
// for the host's architecture (or for none, noarch), as rpm reads them from the file.
struct PackageClaim {
  std::string name;
};

// The package check: `rpm -K` (CheckRpmFile), then the name and architecture of the file from
// `rpm -qp --qf` against `claim` and the host's architecture, all through the handler's runner.
base::Status CheckPackage(const HandlerDeps& deps, const base::ContextPtr& ctx,
                          const std::filesystem::path& file, const PackageClaim& claim);

// Removes `file` through `files`; the error text when that failed (a missing file is no
// failure).
std::optional<std::string> RemoveFetched(HostFiles& files, const std::filesystem::path& file);

// The download of `url` to `file` and, for a `package`, the package check of the file, which
// is removed when refused.
FetchOutcome FetchInto(const HandlerDeps& deps, const base::ContextPtr& ctx, const DownloadEnv& env,
                       const std::string& url, const std::filesystem::path& file,
                       const DownloadOptions& options, const std::optional<PackageClaim>& package);

// What FetchToDir fetches.
struct FetchSpec {
  std::filesystem::path dir;
  mode_t dir_mode = 0755;
  std::string url;  // the file takes the URL's last segment as its name
  DownloadOptions options;
  std::optional<PackageClaim> package;  // a package, checked before it is handed over
};

// The directory, the name from the URL, then FetchInto.
FetchOutcome FetchToDir(const HandlerDeps& deps, const base::ContextPtr& ctx,
                        const log::Logger& logger, const FetchSpec& spec);

}  // namespace oska::event::tools
