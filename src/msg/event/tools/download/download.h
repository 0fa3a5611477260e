// Downloads over the agent's HTTPS client: a file the server names (a hardening template, a
// package, an installer) fetched into a local path.
//
// The body is streamed into a new file next to the destination (created exclusively, never
// through a link, with an explicit mode) and renamed over the destination only when it is
// complete, so a failed or cut-off download leaves nothing half-written under the final name
// and nobody can steer the write elsewhere. Server certificates are verified against the
// agent's trust store; a body larger than the caller's limit is refused while it arrives.
//
// Every attempt is bounded: the transport's 30 s connect limit, no byte for `low_speed_time`
// ends it, and so does `attempt_timeout` overall; the task's cancellation is seen within a
// second, also while the server sends nothing. A server that accepts the connection and then
// stalls therefore fails the download after 3 x `low_speed_time` and the two waits: about 91 s
// with the default of 30 s, which the configuration may change. A stall in the middle of the
// body takes up to about 6 s more an attempt: the rate is judged over the last five seconds,
// and the bytes sent before the stall count for that long. Redirects
// are followed only to the configured server's origin (scheme, host and port).
//
// Thread-safety: no shared state beyond the trust store, which is thread-safe; concurrent
// downloads to distinct destinations do not interfere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/host_files.h"
#include "net/tls_service.h"

namespace oska::event::tools {

inline constexpr int kDownloadAttempts = 3;
// Large enough for an OS image; callers that expect small files pass a tighter limit.
inline constexpr std::uint64_t kDefaultDownloadLimit = std::uint64_t{8} << 30;
inline constexpr std::chrono::seconds kDefaultLowSpeedTime{30};
// An OS image of some gigabytes at a few megabytes a second.
inline constexpr std::chrono::minutes kDefaultAttemptTimeout{60};

struct DownloadOptions {
  std::uint64_t max_bytes = kDefaultDownloadLimit;
  mode_t mode = 0644;  // of the file made; root's tools read it, nobody else writes it
  // Plain http:// is fetched only where the configuration allows it explicitly
  // (`allow_plain_http_downloads`); everything else must be https://.
  bool allow_plain_http = false;
  // The limit of one attempt, connection included.
  std::chrono::milliseconds attempt_timeout = kDefaultAttemptTimeout;
  // No byte for this long ends an attempt.
  std::chrono::seconds low_speed_time = kDefaultLowSpeedTime;
  // Where redirects may lead ("https://host:port"); empty for the origin of the URL itself.
  std::string redirect_origin;
};

// What a download uses of the agent.
struct DownloadEnv {
  net::TLSService* tls = nullptr;             // trust store and transport; not owned
  log::Logger logger;                         // the retry lines
  base::Clock* clock = &base::SystemClock();  // the waits between attempts
  HostFiles* files = nullptr;                 // creates, renames and removes the file; not owned
};

// True when the configured server address names plain HTTP ("http://host:port").
bool AllowsPlainHttp(std::string_view server);
// The origin of the configured server address ("host:port" is https), "" for none.
std::string ServerOrigin(std::string_view server);

// Up to three attempts of downloadFileUsingGet, 100 ms and then 200 ms apart, each failure
// logged as "Retry #N: error". When all fail the error reads "All attempts fail:" with one line
// "#N: error" per attempt. A URL of a scheme not allowed is refused before any attempt; the end
// of `ctx` stops the attempts.
base::Status DownloadFileUsingGet(const base::ContextPtr& ctx, const DownloadEnv& env,
                                  const std::string& url, std::string_view body,
                                  const std::string& method,
                                  const std::filesystem::path& destination,
                                  const DownloadOptions& options = {});

// One attempt: `method` on `url` with `body` (Content-Type application/json). Status 200 puts
// the body at `destination`; any other status is "unexpected status code: N". A transport error
// is returned as it stands.
base::Status downloadFileUsingGet(const base::ContextPtr& ctx, net::TLSService& tls,
                                  HostFiles& files, const std::string& url, std::string_view body,
                                  const std::string& method,
                                  const std::filesystem::path& destination,
                                  const DownloadOptions& options);

}  // namespace oska::event::tools
