/*
 * Implements the fetch steps in the order FetchToDir runs them. EnsureDirectory makes the work
 * directory and refuses anything at that path that is not a real directory; FileNameOf and
 * IsPlainFileName turn the URL's last segment into one safe path component. FetchInto runs the
 * retried download and, for a package claim, CheckPackage, and removes a refused file.
 * DownloadEnvFor and DownloadOptionsFor build the download's environment and limits from the
 * handler's dependencies and the agent configuration. Each stopping point records its FetchStep,
 * so the caller can tell where the fetch ended.
 */
#include "msg/event/tools/download/fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/tools/package/rpm_check.h"
#include "net/https_client.h"
#include "utils/cmd.h"

namespace oska::event::tools {

namespace fs = std::filesystem;

base::Status EnsureDirectory(HostFiles& files, const fs::path& dir, mode_t mode) {
  if (auto st = files.MakeDirectories(dir, mode); !st.ok()) return st;
  struct stat st {};
  // lstat does not follow a final symlink, so a link at `dir` reports itself and fails the S_ISDIR
  // test below, even when it points at a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Error(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  return base::Ok();
}

std::string FileNameOf(std::string_view url) {
  std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool IsPlainFileName(std::string_view name) {
  // "." and ".." consist only of allowed characters but would name the directory or its parent, so
  // they are refused before the loop.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // No "/" is allowed, so the name stays one component. No space, quote or shell metacharacter
    // is allowed either.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

DownloadEnv DownloadEnvFor(const HandlerDeps& deps, const log::Logger& logger) {
  DownloadEnv env;
  env.tls = deps.tls;
  env.logger = logger;
  env.clock = deps.clock;
  env.files = deps.files;
  return env;
}

bool PlainHttpAllowed(const HandlerDeps& deps) {
  // Without a pool there is no configuration to consult, so plain HTTP stays refused.
  if (deps.pool == nullptr) return false;
  const auto& cfg = deps.pool->GetAgentOptions().AgentConfig;
  // Any level of the configuration may be absent; a missing one reads as false.
  return cfg && cfg->Base && cfg->Base->AllowPlainHttpDownloads;
}

DownloadOptions DownloadOptionsFor(const HandlerDeps& deps, std::uint64_t max_bytes,
                                   std::chrono::milliseconds attempt_timeout) {
  DownloadOptions options;
  options.max_bytes = max_bytes;
  options.attempt_timeout = attempt_timeout;
  options.allow_plain_http = PlainHttpAllowed(deps);
  // Without a pool or a Base section, redirect_origin stays empty and low_speed_time keeps its 30
  // s default.
  if (deps.pool != nullptr) {
    const auto& cfg = deps.pool->GetAgentOptions().AgentConfig;
    if (cfg && cfg->Base) {
      options.redirect_origin = ServerOrigin(cfg->Base->ServerIP);
      // A zero or negative setting keeps the default rather than disabling the stall limit.
      if (cfg->Base->DownloadStallSeconds > 0) {
        options.low_speed_time = std::chrono::seconds(cfg->Base->DownloadStallSeconds);
      }
    }
  }
  return options;
}

std::optional<std::string> RemoveFetched(HostFiles& files, const fs::path& file) {
  // Only an error from Remove is reported; a successful result yields nothing, whether or not a
  // file was there.
  if (auto removed = files.Remove(file); !removed.ok()) return removed.error().text();
  return std::nullopt;
}

base::Status CheckPackage(const HandlerDeps& deps, const base::ContextPtr& ctx,
                          const fs::path& file, const PackageClaim& claim) {
  // The rpm -K check runs first; when it fails, the name and architecture are never queried.
  if (auto st = CheckRpmFile(*deps.runner, ctx, file); !st.ok()) return st;
  auto host_arch = deps.Arch(ctx);
  if (!host_arch.ok()) return base::Error("architecture: " + host_arch.error().text());
  // The doubled braces are fmt's escape, so rpm receives '%{NAME} %{ARCH}'. The path is
  // shell-quoted and placed after "--", so it cannot be read as an option.
  utils::CmdResult r = deps.runner->RunCmdSysctl(
      ctx,
      fmt::format("rpm -qp --nosignature --queryformat '%{{NAME}} %{{ARCH}}' -- {}",
                  utils::ShellQuote(file.string())),
      kRpmCheckTimeout);
  if (!r.ok()) {
    return base::Error(fmt::format("rpm -qp: {}", r.error ? r.error->text() : r.std_err));
  }
  const std::string& out = r.std_out;
  // "bash x86_64" splits into name "bash" and arch "x86_64". Output without a space leaves the
  // whole text as the name and an empty arch, which the message reports as no architecture.
  const std::size_t space = out.find(' ');
  const std::string name = out.substr(0, space);
  const std::string arch = space == std::string::npos ? "" : out.substr(space + 1);
  // A package built for no architecture installs on every host.
  if (name != claim.name || (arch != *host_arch && arch != "noarch")) {
    return base::Error(fmt::format("the package is {} for {}, not {} for {}", name,
                                   arch.empty() ? "no architecture" : arch, claim.name,
                                   *host_arch));
  }
  return base::Ok();
}

FetchOutcome FetchInto(const HandlerDeps& deps, const base::ContextPtr& ctx, const DownloadEnv& env,
                       const std::string& url, const fs::path& file, const DownloadOptions& options,
                       const std::optional<PackageClaim>& package) {
  FetchOutcome out;
  // The empty body and GET make this a plain fetch; the retry, scheme and size rules apply inside
  // DownloadFileUsingGet.
  if (auto st = DownloadFileUsingGet(ctx, env, url, "", "GET", file, options); !st.ok()) {
    out.failure = FetchFailure{FetchStep::kDownload, st.error(), std::nullopt};
    return out;
  }
  // The package is installed as root: a damaged or forged file never reaches the package
  // manager, and does not stay behind.
  if (package) {
    if (auto st = CheckPackage(deps, ctx, file, *package); !st.ok()) {
      // The removal result travels with the check failure, so the caller learns whether a refused
      // file stayed on disk.
      out.failure = FetchFailure{FetchStep::kCheck, st.error(), RemoveFetched(*deps.files, file)};
      return out;
    }
  }
  out.file = file;
  return out;
}

FetchOutcome FetchToDir(const HandlerDeps& deps, const base::ContextPtr& ctx,
                        const log::Logger& logger, const FetchSpec& spec) {
  FetchOutcome out;
  // The directory comes first: without it, the name check and the download have nowhere to write.
  if (auto st = EnsureDirectory(*deps.files, spec.dir, spec.dir_mode); !st.ok()) {
    out.failure = FetchFailure{FetchStep::kDirectory, st.error(), std::nullopt};
    return out;
  }
  // Only the redacted form of the URL is logged, so credentials in it stay out of the log.
  logger.Debug(net::RedactUrl(spec.url));
  const std::string name = FileNameOf(spec.url);
  // The name becomes a path below the directory and a word of command lines.
  if (!IsPlainFileName(name)) {
    // The refused name itself is the error's text; it is "" when the URL ends in "/".
    out.failure = FetchFailure{FetchStep::kFileName, base::Error(name), std::nullopt};
    return out;
  }
  return FetchInto(deps, ctx, DownloadEnvFor(deps, logger), spec.url, spec.dir / name, spec.options,
                   spec.package);
}

}  // namespace oska::event::tools
