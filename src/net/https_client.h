// The agent's HTTPS client on libcurl: a transport bound to one immutable set of TLS material
// (trusted roots, optional client certificate) and a small client with a per-request time-out
// and basic authentication on top of it.
//
// Peer certificates and host names are always verified, against the transport's roots only (the
// library's own default locations are switched off). Connections are dialled with a 30 s
// connect time-out and 60 s TCP keep-alive, never through a proxy, and at most 3 idle
// connections are kept, each for at most 90 s. Redirects are followed (at most 10, never to
// plain HTTP) only while they stay on one origin: the request's own, or the one it names.
//
// Thread-safety: HttpTransport and HttpClient may be used from any number of threads at once.
// A transport stays usable for as long as someone holds it, also after the TLS service has
// built a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace oska::net {

struct TrustedRoots;

// The TLS client configuration one transport uses. Never changed once built.
struct TLSConfig {
  std::string root_pem;  // every trusted root certificate, as one PEM bundle
  std::size_t root_count = 0;
  std::string cert_pem;  // client certificate (PEM), empty when none
  std::string key_pem;   // its private key (PEM); never logged
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Takes the body of a status-200 answer piece by piece, as it arrives. An error ends the
// exchange; the exchange's error then carries its text.
using BodyWriter = std::function<base::Status(std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent whenever not empty, and always with POST
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  // Limit of the whole exchange; zero for none beyond the connect time-out.
  std::chrono::milliseconds timeout{0};
  // With no byte received for this long (after the connection is up) the exchange ends; zero
  // for no such limit.
  std::chrono::seconds low_speed_time{0};
  // Asked while the exchange runs, also while it waits for bytes (at least once a second); true
  // ends it with "canceled".
  std::function<bool()> canceled;
  // The origin ("https://host:port") redirects may lead to; empty for the origin of `url`. A
  // redirect elsewhere ends the exchange with an error.
  std::string redirect_origin;
};

// The origin of `url` as "scheme://host:port" (scheme and host in lower case, the scheme's
// default port filled in), or "" when `url` is no absolute URL.
std::string OriginOf(const std::string& url);
// `url` with its user information (user name and password) replaced by "***", for logs and
// error texts; text that is no URL comes back unchanged.
std::string RedactUrl(std::string_view url);

struct HttpResponse {
  long status = 0;
  std::string content_type;
  // The body; for a download with status 200 it went to the file and this stays empty.
  std::string body;
};

class HttpTransport {
 public:
  explicit HttpTransport(std::shared_ptr<const TLSConfig> tls);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const std::shared_ptr<const TLSConfig>& tls() const { return tls_; }

  // One exchange. Only transport failures are errors; any status is an answer.
  base::Result<HttpResponse> RoundTrip(const HttpRequest& request);

  // Like RoundTrip, but a status-200 body is streamed into `destination`: written under a
  // temporary name next to it (mode 0666 before the umask) and renamed over it when complete,
  // removed when anything fails. Other statuses leave the file system alone.
  base::Result<HttpResponse> Download(const HttpRequest& request,
                                      const std::filesystem::path& destination);

  // Like RoundTrip, but a status-200 body goes to `writer` as it arrives instead of into the
  // response, for callers that keep their own file (or limit). Other statuses never reach it.
  base::Result<HttpResponse> Stream(const HttpRequest& request, const BodyWriter& writer);

  // Opens a TLS connection to `host`:`port` with this configuration, verifies chain and name,
  // and closes it again. The texts are the causes the TLS service wraps.
  base::Status Probe(std::string_view host, std::uint16_t port);

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> handle);
  base::Result<HttpResponse> Perform(const HttpRequest& request, struct DownloadSink* sink);
  // One hop of Perform; `location` gets the target of a redirect answer.
  base::Result<HttpResponse> PerformOnce(const HttpRequest& request, struct DownloadSink* sink,
                                         std::string& location);
  // The roots of tls_, parsed at the first connection and then shared by every connection.
  const TrustedRoots& Roots();

  const std::shared_ptr<const TLSConfig> tls_;
  std::once_flag roots_once_;
  std::unique_ptr<TrustedRoots> roots_;  // set once, under roots_once_
  base::Mutex idle_mu_;
  // Each idle handle keeps at most one connection alive, so this bounds idle connections.
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(idle_mu_);
};

// A client over a transport, like the ones the heartbeat and the downloads build per use.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpTransport> transport,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  void SetBasicAuth(std::string user, std::string password);

  base::Result<HttpResponse> Post(const std::string& url, const std::string& content_type,
                                  std::string body, HttpHeaders headers = {});
  base::Result<HttpResponse> Get(const std::string& url, HttpHeaders headers = {});
  // Any method, with this client's time-out and credentials filled in where the request has none.
  base::Result<HttpResponse> Do(HttpRequest request);
  base::Result<HttpResponse> Download(HttpRequest request,
                                      const std::filesystem::path& destination);

 private:
  void Fill(HttpRequest& request) const;

  std::shared_ptr<HttpTransport> transport_;
  std::chrono::milliseconds timeout_;
  std::optional<std::pair<std::string, std::string>> basic_auth_;
};

}  // namespace oska::net
