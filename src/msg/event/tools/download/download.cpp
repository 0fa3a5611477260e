/*
 * Downloads a file over HTTPS, or plain HTTP when allowed, into a destination on the host without
 * leaving a partial file there. DownloadFileUsingGet checks the scheme and the environment, then
 * repeats single attempts with short pauses and joins every failure into one error. Each attempt
 * streams the response into a new hidden file beside the destination, enforcing a byte limit and
 * cancellation chunk by chunk. Only a complete 200 response is synced and renamed over the
 * destination; any other outcome removes the partial file.
 */
#include "msg/event/tools/download/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/posix.h"
#include "base/random.h"
#include "net/https_client.h"
#include "utils/safe_file.h"

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

base::Status CheckScheme(const std::string& url, const DownloadOptions& options) {
  if (HasPrefixNoCase(url, "https://")) return base::Ok();
  if (options.allow_plain_http && HasPrefixNoCase(url, "http://")) return base::Ok();
  return base::Error(fmt::format(
      "refusing to download \"{}\": only https:// addresses are fetched{}", net::RedactUrl(url),
      HasPrefixNoCase(url, "http://") ? " (plain HTTP needs allow_plain_http_downloads: true)"
                                      : ""));
}

base::Error PathError(const char* op, const fs::path& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path.string(), base::ErrnoText(err)));
}

// The temporary name a download is written under: hidden, next to the destination, so that
// the final rename stays on one file system.
fs::path PartName(const fs::path& destination) {
  // Sixteen hex digits of a random number keep parallel downloads to one destination apart; for
  // "a.bin" the name is ".a.bin.part-" followed by those digits.
  return destination.parent_path() / fmt::format(".{}.part-{:016x}",
                                                 destination.filename().string(),
                                                 base::CryptoRandom().Next());
}

}  // namespace

bool AllowsPlainHttp(std::string_view server) { return HasPrefixNoCase(server, "http://"); }

std::string ServerOrigin(std::string_view server) {
  if (server.empty()) return "";
  if (server.find("://") != std::string_view::npos) return net::OriginOf(std::string(server));
  return net::OriginOf("https://" + std::string(server));
}

base::Status downloadFileUsingGet(const base::ContextPtr& ctx, net::TLSService& tls,
                                  HostFiles& files, const std::string& url, std::string_view body,
                                  const std::string& method, const fs::path& destination,
                                  const DownloadOptions& options) {
  std::shared_ptr<net::HttpTransport> transport = tls.GetTLSTransport();
  if (!transport) return base::Error("no HTTPS transport");

  const fs::path part = PartName(destination);
  // Exclusive creation fails if the name already exists, so an attempt never writes into another
  // attempt's file.
  auto fd = files.CreateExclusive(part, options.mode);
  if (!fd.ok()) return fd.error();
  bool keep = false;
  // Declared after `fd`, so it runs before the descriptor closes. Every early return removes the
  // part file, and only `keep`, set after the rename, stops it.
  struct Unlink {
    HostFiles& files;
    const fs::path& path;
    const bool& keep;
    ~Unlink() {
      if (!keep) (void)files.Remove(path);
    }
  } unlink_part{files, part, keep};

  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = std::string(body);
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = options.attempt_timeout;
  request.low_speed_time = options.low_speed_time;
  request.redirect_origin = options.redirect_origin;
  request.canceled = [&ctx] { return ctx && ctx->Done(); };

  std::uint64_t received = 0;
  const int out = fd->get();
  // Cancellation and the size limit are checked per chunk, and returning an error stops the
  // stream. The limit counts bytes received, so a body of exactly max_bytes still passes.
  net::BodyWriter writer = [&](std::string_view chunk) -> base::Status {
    if (ctx && ctx->Done()) return ctx->Err().value_or(base::CanceledError());
    received += chunk.size();
    if (received > options.max_bytes) {
      return base::Error(fmt::format("the file is larger than {} bytes", options.max_bytes));
    }
    return utils::WriteAll(out, chunk);
  };
  auto response = transport->Stream(request, writer);
  // Cancellation is checked before the response, so a stream stopped by it reports the context's
  // error rather than the writer's.
  if (ctx && ctx->Done()) return ctx->Err().value_or(base::CanceledError());
  if (!response.ok()) return response.error();
  // The body was already written into the part file, and any status but 200 discards it through
  // the guard.
  if (response->status != 200) {
    return base::Error(fmt::format("unexpected status code: {}", response->status));
  }
  // The data reaches the disk before the rename makes it visible under the destination name.
  if (::fsync(out) != 0) return PathError("sync", part, errno);
  if (::close(fd->Release()) != 0) return PathError("close", part, errno);
  // The rename replaces whatever is at the destination, a link included, and never follows it.
  if (auto st = files.Rename(part, destination); !st.ok()) return st;
  keep = true;
  return base::Ok();
}

base::Status DownloadFileUsingGet(const base::ContextPtr& ctx, const DownloadEnv& env,
                                  const std::string& url, std::string_view body,
                                  const std::string& method, const fs::path& destination,
                                  const DownloadOptions& options) {
  if (auto st = CheckScheme(url, options); !st.ok()) return st;
  if (env.tls == nullptr) return base::Error("no HTTPS transport");
  if (env.files == nullptr) return base::Error("no file access for the download");
  static constexpr std::chrono::milliseconds kWaits[] = {100ms, 200ms};
  std::vector<base::Error> errors;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto st =
        downloadFileUsingGet(ctx, *env.tls, *env.files, url, body, method, destination, options);
    if (st.ok()) return st;
    env.logger.Infof("Retry #{}: {}", attempt, st.error().text());
    errors.push_back(st.error());
    if (ctx && ctx->Done()) break;
    if (attempt + 1 < kDownloadAttempts) {
      const auto& ctx_or_background = ctx ? ctx : base::Context::Background();
      // A false answer from Sleep ends the retries early; without a context, the wait uses the
      // background one.
      if (!env.clock->Sleep(ctx_or_background, kWaits[attempt])) break;
    }
  }
  // Failures are numbered from 1 here while the log lines count from 0, so the first failure is
  // logged as Retry #0 and listed as #1.
  std::string combined = "All attempts fail:";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    combined += fmt::format("\n#{}: {}", i + 1, errors[i].text());
  }
  return base::Error(std::move(combined));
}

}  // namespace oska::event::tools
